// test-label: tray
// The helper line protocol as a table of lines: what each message writes, and what the readers of
// both directions take or refuse.
#include <gtest/gtest.h>

#include "app/tray/protocol.h"

namespace velmoran::app::tray {
namespace {

// One filled row shared by the Nodes and NodeChanges cases. current_node and failure stay empty on
// purpose, so the expected lines prove that an empty optional is written as null rather than left
// out.
TrayNodeRow sample_row() {
  TrayNodeRow r;
  r.name = "HK 01";
  r.label = "HK 01";
  r.current_label = "Current";
  r.badge = "85ms";
  r.ms = 85;
  r.selected = true;
  // Positional, in the order delay_ms, reviewed, target, tested_at_ms, sample_count. Two numbers
  // swapped here would still compile and show up only as a differing expected line.
  r.sample = DelaySample{85, false, "http://x/generate_204", 1700000000000, 3};
  return r;
}

// Each command is checked both ways: its text must match byte for byte, and reading that text back
// must give an equal value. The byte comparison pins key order, the absence of spaces and the
// written nulls, which a round trip alone would miss.
TEST(TrayProtocol, EncodesEveryMessageCompactlyInFieldOrder) {
  struct Case {
    Command command;
    std::string line;
  };
  const std::vector<Case> cases = {
      {MenuCommand{}, R"({"Menu":[[],{"title":"","rows":[],"testing":false}]})"},
      {MenuCommand{{Entry{Separator{}}, Entry{Submenu{"Mode", {Entry{Action{"mode-rule", "Rule", true, true}}}}},
                    Entry{Action{"open", "Open", false, std::nullopt}}},
                   {}},
       R"({"Menu":[["Separator",{"Submenu":["Mode",[{"Action":{"id":"mode-rule","title":"Rule","enabled":true,"checked":true}}]]},{"Action":{"id":"open","title":"Open","enabled":false,"checked":null}}],{"title":"","rows":[],"testing":false}]})"},
      {NodesCommand{TrayMenuData{"Nodes", {sample_row()}, true}},
       R"({"Nodes":{"title":"Nodes","rows":[{"name":"HK 01","label":"HK 01","current_node":null,"current_label":"Current","badge":"85ms","ms":85,"selected":true,"pending":false,"sample":{"delay_ms":85,"reviewed":false,"target":"http://x/generate_204","tested_at_ms":1700000000000,"sample_count":3},"failure":null}],"testing":true}})"},
      {NodeChangesCommand{"Nodes", false, 3, {2}, {sample_row()}},
       R"({"NodeChanges":{"title":"Nodes","testing":false,"count":3,"at":[2],"rows":[{"name":"HK 01","label":"HK 01","current_node":null,"current_label":"Current","badge":"85ms","ms":85,"selected":true,"pending":false,"sample":{"delay_ms":85,"reviewed":false,"target":"http://x/generate_204","tested_at_ms":1700000000000,"sample_count":3},"failure":null}]}})"},
      {NodeChangesCommand{"T", true, 0, {}, {}},
       R"({"NodeChanges":{"title":"T","testing":true,"count":0,"at":[],"rows":[]}})"},
      {SpeedCommand{"a\"b\\c\td\ne\x1f\x7f/é"}, "{\"Speed\":\"a\\\"b\\\\c\\td\\ne\\u001f\x7f/é\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_command(c.command), c.line);
    auto back = decode_command(c.line);
    // Stops the test on a refused line, since the next check dereferences the result.
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(*back, c.command) << c.line;
  }
  // An event with a payload is an object with one member; the two without one are bare strings.
  EXPECT_EQ(encode_event(ActionEvent{"open"}), R"({"Action":"open"})");
  EXPECT_EQ(encode_event(RefreshNodes{}), R"("RefreshNodes")");
  EXPECT_EQ(encode_event(RefreshMenu{}), R"("RefreshMenu")");
}

// What the command reader tolerates beyond the writer's own form: a trailing carriage return,
// spaces between tokens, keys in another order, unknown keys and absent optional keys.
TEST(TrayProtocol, CommandReaderTakesTheseLines) {
  // The row's keys run backwards behind an unknown key whose value is nested, so skipping it has
  // to pass over the whole array and the object within. current_node is absent while the other
  // optionals are null; both must read as empty.
  const std::string row_reversed =
      R"({"extra":[1,{"x":null}],"failure":null,"sample":null,"pending":false,"selected":false,"ms":null,"badge":"—","current_label":"当前","label":"A","name":"A"})";
  struct Case {
    std::string line;
    Command expected;
  };
  // The row expected from both the reversed line and the one without its optional keys.
  TrayNodeRow a;
  a.name = a.label = "A";
  a.current_label = "当前";
  a.badge = "—";
  const std::vector<Case> cases = {
      {R"({"Speed":"x"})"
       "\r",
       SpeedCommand{"x"}},
      {R"( {"Speed" : "x"} )", SpeedCommand{"x"}},
      {R"({"Nodes":{"rows":[)" + row_reversed + R"(],"testing":false,"title":"T"}})", NodesCommand{{"T", {a}, false}}},
      // Optional keys may be left out.
      {R"({"Nodes":{"title":"T","rows":[{"name":"A","label":"A","current_label":"当前","badge":"—","selected":false,"pending":false}],"testing":false}})",
       NodesCommand{{"T", {a}, false}}},
      {R"({"Menu":[[{"Action":{"id":"q","title":"Q","enabled":true}}],{"title":"","rows":[],"testing":false}]})",
       MenuCommand{{Entry{Action{"q", "Q", true, std::nullopt}}}, {}}},
      {R"({"Nodes":{"title":"T","rows":[{"name":"A","label":"A","current_label":"当前","badge":"—","selected":false,"pending":false,"sample":{"delay_ms":1,"reviewed":true,"target":"t","tested_at_ms":0,"sample_count":255}}],"testing":false}})",
       [] {
         TrayNodeRow r;
         r.name = r.label = "A";
         r.current_label = "当前";
         r.badge = "—";
         // 255 is the largest sample count the reader takes; the refusal table holds 256.
         r.sample = DelaySample{1, true, "t", 0, 255};
         return Command{NodesCommand{{"T", {r}, false}}};
       }()},
  };
  for (const auto& c : cases) {
    auto got = decode_command(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.expected) << c.line;
  }
}

// Each line here differs from an acceptable one in a single respect where possible, so that a
// reader grown too lenient fails on the entry that names the rule.
TEST(TrayProtocol, CommandReaderRefusesTheseLines) {
  // A row's members without braces and without badge. Wrapped as it is, it serves as the
  // missing-badge case; the other cases append a badge first, so that they are refused for their
  // own fault and not for that one.
  const std::string row = R"("name":"A","label":"A","current_label":"c","selected":false,"pending":false)";
  // Several entries sit right at a limit. A sample_count of 256 is one past the accepted 255, and
  // index 1 with a count of 1 is one past the last row. For ms, 1e2 is refused although it equals
  // 100: only plain integer notation counts.
  const std::vector<std::string> refused = {
      "",
      "   ",
      R"("Speed")",                      // a data variant named by a bare string
      R"({"Speed":"x","Menu":[]})",      // a second member
      R"({"Speed":"x"} {"Speed":"y"})",  // a second value
      R"({"Speed":1})",                  // wrong type
      R"({"Speeds":"x"})",               // no such variant
      R"({"Menu":[[]]})",                // Menu needs two elements
      R"({"Menu":[[],{"title":"","rows":[],"testing":false},1]})",
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(}],"testing":false}})",                         // badge missing
      R"({"Nodes":{"title":"T","rows":[{"name":"B",)" + row + R"(,"badge":"x"}],"testing":false}})",  // name twice
      // An optional key, and a key the reader does not know, given twice.
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(,"badge":"x","ms":null,"ms":1}],"testing":false}})",
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(,"badge":"x","extra":1,"extra":1}],"testing":false}})",
      // A record given as the array of its values.
      R"({"Nodes":["T",[],false]})",
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(,"badge":"x","sample":[1,true,"t",0,1]}],"testing":false}})",
      // A sample without its count; a number for an optional string.
      R"({"Nodes":{"title":"T","rows":[{)" + row +
          R"(,"badge":"x","sample":{"delay_ms":1,"reviewed":true,"target":"t","tested_at_ms":0}}],"testing":false}})",
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(,"badge":"x","current_node":5}],"testing":false}})",
      R"({"Nodes":{"title":"T","rows":null,"testing":false}})",
      R"({"Menu":[[{"Action":{"id":"q","title":"Q"}}],{"title":"","rows":[],"testing":false}]})",  // enabled missing
      R"({"Menu":[[{"Action":{"id":"q","title":"Q","enabled":true,"checked":"yes"}}],{"title":"","rows":[],"testing":false}]})",
      R"({"Nodes":{"title":"T","rows":[],"testing":0}})",  // a number for a boolean
      R"({"Nodes":{"title":"T","rows":[{)" + row +
          R"(,"badge":"x","sample":{"delay_ms":1,"reviewed":true,"target":"t","tested_at_ms":0,"sample_count":256}}],"testing":false}})",
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(,"badge":"x","ms":-1}],"testing":false}})",
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(,"badge":"x","ms":12.5}],"testing":false}})",
      R"({"Nodes":{"title":"T","rows":[{)" + row + R"(,"badge":"x","ms":1e2}],"testing":false}})",
      // Changes whose indices and rows do not pair up, or that point past the rows they change.
      R"({"NodeChanges":{"title":"T","testing":false,"count":2,"at":[0,1],"rows":[{)" + row + R"(,"badge":"x"}]}})",
      R"({"NodeChanges":{"title":"T","testing":false,"count":1,"at":[1],"rows":[{)" + row + R"(,"badge":"x"}]}})",
      R"({"NodeChanges":{"title":"T","testing":false,"at":[],"rows":[]}})",  // count missing
      "{\"Speed\":\"a\tb\"}",                                                // a raw control character in a string
      R"({"Menu":[["Separatorx"],{"title":"","rows":[],"testing":false}]})",
  };
  // The line is printed on failure and the loop goes on, so one run lists each line wrongly
  // accepted.
  for (const auto& line : refused) EXPECT_FALSE(decode_command(line)) << line;
}

// A payload-less event is taken both as a bare string and as an object whose value is null.
TEST(TrayProtocol, EventReaderTakesAndRefuses) {
  EXPECT_EQ(decode_event(R"("RefreshNodes")"), TrayEvent{RefreshNodes{}});
  EXPECT_EQ(decode_event(R"({"RefreshMenu":null})"), TrayEvent{RefreshMenu{}});
  EXPECT_EQ(decode_event("{\"Action\":\"open\"}\r"), TrayEvent{ActionEvent{"open"}});
  // Action needs a string id, so the bare name, null and a number all fail. "Refresh" shows that
  // names are matched whole, and the last two lines carry a second member and trailing text.
  for (std::string line : {R"("Action")", R"({"Action":null})", R"({"Action":1})", R"("Refresh")",
                           R"({"Action":"a","RefreshMenu":null})", R"("RefreshMenu" x)"})
    EXPECT_FALSE(decode_event(line)) << line;
}

}  // namespace
}  // namespace velmoran::app::tray
