// test-label: monitor
#include "core/log_export/log_redaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmoran::core::log_export {
namespace {

// Each row goes through redact_log_line alone and the whole result is compared, so one leaked
// character fails it. The rows also fix the order of the tests: the debug line that holds both an
// outbound connection and the word timeout comes out as a direction line, because direction is
// tried before the error classes.
TEST(LogRedaction, RewritesEachLineIntoItsFixedForm) {
  struct Case {
    std::string line;
    std::string redacted;
  };
  // Holds one of each thing that must vanish: address, port, process and host. The rows built on
  // it differ only in the rule and outbound that follow.
  const std::string conn = "[TCP] 192.168.1.20:51234(Safari) --> secret.example.com:443";
  // Outbounds are trimmed, then matched by exact case: " REJECT \t" gives REJECT, and REJECT-DROP
  // is folded into REJECT, but lower-case direct is taken for a user's name and hidden. Rule kinds
  // are as strict: GeoIP survives, GEOIP becomes unknown.
  const std::vector<Case> cases = {
      // Connection lines keep network, rule kind and built-in outbounds only.
      {"[info] " + conn + " match DomainSuffix(example.com) using 🇭🇰 HK Premium 01",
       "[info] [TCP] [target redacted] match DomainSuffix using [outbound redacted]"},
      {"[info] " + conn + " match DomainSuffix(example.com) using DIRECT",
       "[info] [TCP] [target redacted] match DomainSuffix using DIRECT"},
      {"[info] " + conn + " match RuleSet(ads) using REJECT-DROP",
       "[info] [TCP] [target redacted] match RuleSet using REJECT"},
      {"[info] " + conn + " match Match using  REJECT \t", "[info] [TCP] [target redacted] match Match using REJECT"},
      {"[info] " + conn + " match GeoIP(CN) using direct",
       "[info] [TCP] [target redacted] match GeoIP using [outbound redacted]"},
      {"[info] " + conn + " match GEOIP(CN) using DIRECT", "[info] [TCP] [target redacted] match unknown using DIRECT"},
      {"[info] " + conn + " match GeoIP,CN using DIRECT", "[info] [TCP] [target redacted] match unknown using DIRECT"},
      {"[info] " + conn + " match IPCIDR6\t2001:db8::/32 using DIRECT",
       "[info] [TCP] [target redacted] match IPCIDR6 using DIRECT"},
      {"[info] " + conn + " match  using DIRECT", "[info] [TCP] [target redacted] match unknown using DIRECT"},
      {"[debug] [UDP] 10.0.0.2:5353 --> 224.0.0.251:5353",
       "[debug] [UDP] [target redacted] match unknown using [outbound redacted]"},
      // Only the text after the last " using " is the outbound; " match " is searched before it.
      {"[warning] [TUN] a --> b match ProcessName(curl) using x using DIRECT",
       "[warning] [TUN] [target redacted] match ProcessName using DIRECT"},
      {"[error] [MIXED] a --> b using DIRECT match Domain(x) using Proxy",
       "[error] [MIXED] [target redacted] match Domain using [outbound redacted]"},
      // Only the first " match " after the first "-->" counts.
      {"[info] [TCP] a match Domain --> b match SrcPort(1) using DIRECT",
       "[info] [TCP] [target redacted] match SrcPort using DIRECT"},
      // No level prefix: level "unknown", still a connection line.
      {"[TCP] a --> b match DstPort(443) using REJECT", "[unknown] [TCP] [target redacted] match DstPort using REJECT"},
      {"[tcp] a --> b match DstPort(443) using REJECT", "[unknown] [details omitted]"},
      // A tag without "-->" falls through to the direction and error tests.
      {"[info] [TCP] inbound connection from 127.0.0.1:5000", "[info] inbound connection [endpoint redacted]"},
      {"[info] [TUN] outbound packet connection to 8.8.8.8:53", "[info] outbound connection [endpoint redacted]"},
      {"[debug] outbound connection to 1.2.3.4:443 timeout", "[debug] outbound connection [endpoint redacted]"},
      {"[info] inbound packet connection from 10.0.0.3", "[info] inbound connection [endpoint redacted]"},
      {"inbound connection to 127.0.0.1:7890", "[unknown] inbound connection [endpoint redacted]"},
      // Error classes, found in any letter case, first of the list wins.
      {"[warning] dial tcp 93.184.216.34:443: i/o timeout", "[warning] [timeout]"},
      {"[error] connect: Connection Refused by host.example", "[error] [connection refused]"},
      {"[error] NETWORK UNREACHABLE", "[error] [network unreachable]"},
      {"[warning] DNS lookup failed for x.example", "[warning] [dns]"},
      {"[error] TLS handshake: authentication failed", "[error] [tls]"},
      {"[error] proxy authentication required", "[error] [authentication]"},
      {"[error] dns resolve timeout", "[error] [timeout]"},
      {"[error] something else happened at 10.1.1.1", "[error] [details omitted]"},
      // Prefixes: exact, case-sensitive, with their blank.
      {"[info] ", "[info] [details omitted]"},
      {"[info]", "[unknown] [details omitted]"},
      {"[INFO] timeout", "[unknown] [timeout]"},
      {"[trace] x", "[unknown] [details omitted]"},
      {"", "[unknown] [details omitted]"},
  };
  // The rows carry no name, so the input line itself tells a failed one apart.
  for (const Case& c : cases) EXPECT_EQ(redact_log_line(c.line), c.redacted) << c.line;
}

TEST(LogRedaction, JoinsLinesAndRefusesSelectionsBeyondTheLimits) {
  // Comparing an expected with a plain value passes only when it holds a value, so this also shows
  // that an empty selection is not refused.
  EXPECT_EQ(redact_log_lines({}), "");
  // An empty line still gives its own output line, so the result has as many lines as the
  // selection.
  const std::vector<std::string> two = {"[info] ", ""};
  EXPECT_EQ(redact_log_lines(two), "[info] [details omitted]\n[unknown] [details omitted]");

  std::vector<std::string> many(2000, "[error] timeout");
  auto accepted = redact_log_lines(many);
  ASSERT_TRUE(accepted);
  // "[error] [timeout]" and its line break are 18 bytes, so 2000 lines give 36000, less the break
  // that the last line does not get: 35999.
  EXPECT_EQ(accepted->size(), 2000 * std::string("[error] [timeout]\n").size() - 1);
  // An empty string adds no bytes, so this 2001st entry can only be refused by the count.
  many.emplace_back("");
  EXPECT_EQ(redact_log_lines(many), std::unexpected(std::string("Log selection is too large")));

  // 4 MiB in all is accepted, one byte more is not.
  std::vector<std::string> big = {std::string(4194304 - 10, 'a'), std::string(10, 'b')};
  // 4194294 and 10 bytes make exactly 4194304. The break that would join the two is not counted,
  // or this would already be refused.
  EXPECT_TRUE(redact_log_lines(big));
  // The rewritten text would be two short lines, so the refusal shows that the limit is measured
  // on the input.
  big.back() += 'b';
  EXPECT_EQ(redact_log_lines(big), std::unexpected(std::string("Log selection is too large")));
}

TEST(LogExport, RedactsAsksForAPathAndWritesTheTextExactly) {
  // Plays both the save panel and the file system: it answers with the path and write result given
  // to it and records the calls, so a test can see which steps ran.
  struct Run {
    explicit Run(std::optional<std::filesystem::path> path, std::expected<void, std::string> result = {})
        : chosen(std::move(path)), write_result(std::move(result)) {}
    std::optional<std::filesystem::path> chosen;
    std::expected<void, std::string> write_result;
    int panels = 0;
    std::vector<std::pair<std::filesystem::path, std::string>> writes;
    std::expected<bool, std::string> operator()(std::span<const std::string> lines) {
      return export_log_lines(
          lines,
          [&](const ExportSaveDialog& d) {
            ++panels;
            EXPECT_EQ(d.default_name, "velmoran-logs-redacted.txt");
            EXPECT_EQ(d.filter_name, "Text");
            EXPECT_EQ(d.extension, "txt");
            return chosen;
          },
          [&](const std::filesystem::path& p, std::string_view bytes) {
            // The bytes arrive as a view, which need not outlive the call, so they are copied.
            writes.emplace_back(p, std::string(bytes));
            return write_result;
          });
    }
  };
  const std::vector<std::string> lines = {"[info] [TCP] a --> b match Domain(x) using DIRECT", "[warning] tls: bad"};

  Run written("/tmp/out.txt");
  // The call must succeed and its value must be true, since a cancelled panel also succeeds, with
  // false.
  EXPECT_EQ(written(lines), true);
  ASSERT_EQ(written.writes.size(), 1u);
  EXPECT_EQ(written.writes[0].first, "/tmp/out.txt");
  EXPECT_EQ(written.writes[0].second, "[info] [TCP] [target redacted] match Domain using DIRECT\n[warning] [tls]");

  Run empty("/tmp/empty.txt");
  // Nothing selected is still an export: the path is asked for and an empty file is written.
  EXPECT_EQ(empty(std::span<const std::string>{}), true);
  ASSERT_EQ(empty.writes.size(), 1u);
  EXPECT_EQ(empty.writes[0].second, "");

  Run cancelled(std::nullopt);
  EXPECT_EQ(cancelled(lines), false);
  EXPECT_EQ(cancelled.panels, 1);
  EXPECT_TRUE(cancelled.writes.empty());

  Run failing("/root/x.txt", std::unexpected(std::string("Permission denied (os error 13)")));
  EXPECT_EQ(failing(lines), std::unexpected(std::string("Permission denied (os error 13)")));

  // A path is ready here, so a panel count of zero shows that the refusal came before the
  // question.
  Run too_many("/tmp/never.txt");
  EXPECT_EQ(too_many(std::vector<std::string>(2001, "x")), std::unexpected(std::string("Log selection is too large")));
  EXPECT_EQ(too_many.panels, 0);
  EXPECT_TRUE(too_many.writes.empty());
}

}  // namespace
}  // namespace velmoran::core::log_export
