// test-label: url
// Runs the public URL and IDNA conformance data against the parser. Every case runs; the few the
// parser cannot pass are listed below with the reason, and a listed case that starts to pass is
// reported as well so that the list stays true.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/url/url.h"

namespace velmoran::core::url {
namespace {

using nlohmann::json;

// A case the parser cannot pass, with the reason.
struct KnownFailure {
  // The views are built from string literals, which live for the whole program, so they stay valid
  // when a table is copied into a Tally. The input has to equal the decoded JSON string byte for
  // byte, in UTF-8.
  std::string_view input;
  std::string_view reason;
};

// The IDNA cases below fail only because ICU 72, the version this machine has, carries the
// Unicode 15.0 IDNA mapping table, while the data follows a newer one. Each names the code point
// whose status differs.
#define NEWER_TABLE(code_points) \
  "ICU 72's Unicode 15.0 IDNA table disallows " code_points "; the newer table of the data maps or ignores it"
// Here both tables accept the code point and differ in what they map it to, so the host still
// parses and the mismatch shows up in the component texts.
constexpr std::string_view kSharpS = "ICU 72 maps U+1E9E to \"ss\"; the newer table of the data maps it to U+00DF";

const std::vector<KnownFailure> kIdnaTestV2Known = {
    {"FA\u1E9E.de", kSharpS},
    {"FA\u1E9E.DE", kSharpS},
    {"\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF",
     NEWER_TABLE("U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF")},
    {"=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0", NEWER_TABLE("U+10A0")},
    {"\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", NEWER_TABLE("U+10A0")},
    {"\U0001E925\U000E016E\uFF0E\u1844\u10AE", NEWER_TABLE("U+10AE")},
    {"\U0001E925\U000E016E.\u1844\u10AE", NEWER_TABLE("U+10AE")},
    {"\U0001E903\U000E016E.\u1844\u10AE", NEWER_TABLE("U+10AE")},
    {"\U0001E903.\u1844\u10AE", NEWER_TABLE("U+10AE")},
    {"\U0001E903\U000E016E\uFF0E\u1844\u10AE", NEWER_TABLE("U+10AE")},
    {"\U0001E925.\u1844\u10AE", NEWER_TABLE("U+10AE")},
    {"\u00DF\uFF61\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"\u00DF\u3002\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"SS\u3002\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"Ss\u3002\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"SS.\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"Ss.\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"SS\uFF61\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"Ss\uFF61\U000102F3\u10AC\u0FB8", NEWER_TABLE("U+10AC")},
    {"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", NEWER_TABLE("U+10BA")},
    {"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", NEWER_TABLE("U+10BA")},
    {"\u10BA\U000102F8.5\uD7F6\u103A", NEWER_TABLE("U+10BA")},
    {"\uA846\u3002\u2183\u0FB5\uB1AE-", NEWER_TABLE("U+2183")},
    {"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", NEWER_TABLE("U+2183")},
    {"\u2132\u17D2.=\u0338", NEWER_TABLE("U+2132")},
    {"\u2132\u17D2.\u2260", NEWER_TABLE("U+2132")},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", NEWER_TABLE("U+04C0")},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", NEWER_TABLE("U+04C0")},
    {"\uA9D0\u04C0\u1BAA\u08F6.\uB235", NEWER_TABLE("U+04C0")},
    {"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", NEWER_TABLE("U+04C0")},
    {"\u3002\u3002\u10A3\u226F", NEWER_TABLE("U+10A3")},
    {"\u3002\u3002\u10A3>\u0338", NEWER_TABLE("U+10A3")},
    {"\u06B9\uFF0E\u1873\u115F", NEWER_TABLE("U+115F")},
    {"\u06B9.\u1873\u115F", NEWER_TABLE("U+115F")},
    {"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", NEWER_TABLE("U+10C1, U+10B6")},
    {"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", NEWER_TABLE("U+10C1")},
    {"\u10BA.\u03A3", NEWER_TABLE("U+10BA")},
    {"\u10BA.\u03C2", NEWER_TABLE("U+10BA")},
    {"\u10BA.\u03C3", NEWER_TABLE("U+10BA")},
    {"\u10A1\u755D.<\u0338", NEWER_TABLE("U+10A1")},
    {"\u10A1\u755D.\u226E", NEWER_TABLE("U+10A1")},
    {"\U0001F57C\uFF0E\uFFA0", NEWER_TABLE("U+FFA0")},
    {"\U0001F57C.\u1160", NEWER_TABLE("U+1160")},
    {"\u03C2\u10C5\u3002\u075A", NEWER_TABLE("U+10C5")},
    {"\u03A3\u10C5\u3002\u075A", NEWER_TABLE("U+10C5")},
    {"\u03A3\u10C5.\u075A", NEWER_TABLE("U+10C5")},
    {"\U00010A57.\u10A9\u10B5", NEWER_TABLE("U+10A9, U+10B5")},
    {"\U00010A57.\u10A9\u2D15", NEWER_TABLE("U+10A9")},
    {"\U0003293120.\u97F3.\uA8661.", NEWER_TABLE("U+32931")},
    {"\u10B5\u3002\u06F0\u226E\u00DF\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5\u3002\u06F0<\u0338\u00DF\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5\u3002\u06F0\u226ESS\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5\u3002\u06F0<\u0338SS\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5\u3002\u06F0\u226ESs\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5\u3002\u06F0<\u0338Ss\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5.\u06F0<\u0338SS\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5.\u06F0\u226ESS\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5.\u06F0\u226ESs\u0745", NEWER_TABLE("U+10B5")},
    {"\u10B5.\u06F0<\u0338Ss\u0745", NEWER_TABLE("U+10B5")},
    {"\U00032B9A9\uA369\u17D3.ss", NEWER_TABLE("U+32B9A")},
    {"\U00032B9A9\uA369\u17D3.SS", NEWER_TABLE("U+32B9A")},
    {"\u10B6\u0366.", NEWER_TABLE("U+10B6")},
    {"\u08BB.\u10A3\U0001E012", NEWER_TABLE("U+10A3")},
    {"\u650C\uABED.\u1896-\u10B8", NEWER_TABLE("U+10B8")},
    {"\U0001F0B4\u10AB.\u226E", NEWER_TABLE("U+10AB")},
    {"\U0001F0B4\u10AB.<\u0338", NEWER_TABLE("U+10AB")},
    {"\U0001D175\u30029\U0001E008\u4B3A1.", NEWER_TABLE("U+1D175")},
    {"\u17B4.\uCB87-", NEWER_TABLE("U+17B4")},
    {"\u17B4.\u110D\u1170\u11AE-", NEWER_TABLE("U+17B4")},
    {"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", NEWER_TABLE("U+10C1, U+10B1")},
    {"\u10C1\u10B16\u0318\u3002SS\u1B03", NEWER_TABLE("U+10C1, U+10B1")},
    {"\u10C1\u2D116\u0318\u3002Ss\u1B03", NEWER_TABLE("U+10C1")},
    {"\u10C1\u10B16\u0318.SS\u1B03", NEWER_TABLE("U+10C1, U+10B1")},
    {"\u10C1\u2D116\u0318.Ss\u1B03", NEWER_TABLE("U+10C1")},
};

// Each Tally looks only at the list it was given, so a code point that matters in both host files
// needs an entry in both tables, as U+04C0, U+2183 and U+2F868 have.
const std::vector<KnownFailure> kToAsciiKnown = {
    {"look\u180Eout.net", NEWER_TABLE("U+180E")},
    {"look\u206Bout.net", NEWER_TABLE("U+206B")},
    {"\u04C0.com", NEWER_TABLE("U+04C0")},
    {"\U0002F868.com", NEWER_TABLE("U+2F868")},
    {"\u2183.com", NEWER_TABLE("U+2183")},
    {"\u1E9E.com", kSharpS},
    {"\u1E9E.foo.com", kSharpS},
};

#undef NEWER_TABLE

// JSON text from a JavaScript test suite may hold lone UTF-16 surrogates. A URL parser reads its
// input as scalar values, turning each lone surrogate into U+FFFD, so the data is read that way.
std::string replace_lone_surrogates(const std::string& text) {
  // Reads the six-character escape at i and returns its 16-bit unit, or nothing for any other
  // text. The length test comes first because the look-ahead below may pass an index at or beyond
  // the end. The four characters after the u must be hex digits, as in valid JSON; stoul throws if
  // it finds no digit at all.
  auto unit_at = [&](std::size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    return static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
  };
  std::string out;
  // The output cannot outgrow the input, since a replacement escape is six characters long, just
  // like the escape it stands in for.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    auto unit = unit_at(i);
    // Any other escape is copied as a unit of two characters. This matters for an escaped
    // backslash: if its second half were looked at separately, a following uD800 would be mistaken
    // for a surrogate escape although it is plain text.
    if (!unit) {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    // A high surrogate is kept only when a low one follows directly. For D83D then DE00, all
    // twelve characters are copied and both escapes are skipped together.
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      auto next = unit_at(i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      // Just the high surrogate is consumed here, through the shared step of six below, so the
      // next escape is judged by itself. D800, D83D, DE00 becomes FFFD followed by the intact
      // pair.
      out += "\\uFFFD";
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      // A low surrogate that reaches this branch has no partner, because a proper pair was
      // consumed whole above.
      out += "\\uFFFD";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

// Returns nothing when the file cannot be opened, which lets each test decide whether that is a
// failure or a skip. Malformed JSON is different: json::parse throws.
std::optional<json> load(const std::string& name) {
  std::ifstream in(std::string(VELMORAN_TESTDATA_DIR) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The replacement has to work on the raw text before parsing, since nlohmann's parser throws on
  // an escape that is a lone surrogate.
  return json::parse(replace_lone_surrogates(text.str()));
}

// Tallies one data file: a case either passes, fails as listed, or is reported as a failure.
class Tally {
 public:
  Tally(std::string file, std::vector<KnownFailure> known) : file_(std::move(file)), known_(std::move(known)) {}

  // An empty mismatch means the case passed; otherwise it holds the text to print. The list
  // decides the rest: a listed mismatch is tolerated, while an unlisted mismatch or a listed pass
  // fails the test.
  void record(const std::string& input, const std::string& mismatch) {
    ++ran_;
    // Points into known_, which does not change after construction, so the pointer holds for the
    // whole call.
    const KnownFailure* listed = nullptr;
    for (const auto& k : known_) {
      if (k.input == input) listed = &k;
    }
    if (mismatch.empty()) {
      ++passed_;
      // Such a case counts as passed in the summary and still fails the test, until its entry is
      // taken off the list.
      if (listed != nullptr) ADD_FAILURE() << file_ << ": listed case now passes: " << json(input).dump();
    } else if (listed != nullptr) {
      // This goes to the output without a gtest failure, so the test can stay green while the
      // mismatch remains visible.
      ++known_failed_;
      std::cout << file_ << ": known failure " << json(input).dump() << " (" << listed->reason << "): " << mismatch
                << "\n";
    } else {
      ADD_FAILURE() << file_ << ": " << json(input).dump() << ": " << mismatch;
    }
  }

  // Leaves ran_ alone, so these cases do not disturb the sums in the summary.
  void not_applicable(const std::string& what, std::string_view reason) {
    ++not_applicable_;
    std::cout << file_ << ": not applicable " << what << " (" << reason << ")\n";
  }

  // Printing from the destructor gives a summary however the test leaves the scope. Unexpected
  // failures are derived: 10 run, 7 passed and 2 listed leave 1.
  ~Tally() {
    std::cout << file_ << ": " << ran_ << " cases ran, " << passed_ << " passed, " << known_failed_
              << " listed failures, " << (ran_ - passed_ - known_failed_) << " unexpected failures";
    if (not_applicable_ > 0) std::cout << ", " << not_applicable_ << " not applicable";
    std::cout << std::endl;
  }

 private:
  std::string file_;
  std::vector<KnownFailure> known_;
  // passed_ and known_failed_ count separate parts of ran_, and record raises at most one of them
  // per case. The summary's subtraction relies on that.
  int ran_ = 0, passed_ = 0, known_failed_ = 0, not_applicable_ = 0;
};

// Compares one parsed URL with the expected components; returns "" when all agree.
std::string compare(const std::expected<Url, UrlError>& url, const json& expected) {
  // An entry without the key counts as one that should parse, so callers can pass an object
  // holding nothing but components.
  if (expected.value("failure", false)) {
    return url ? "parsed as " + url->href() + " but should fail" : "";
  }
  if (!url) return std::string("failed: ") + std::string(describe(url.error()));
  std::string mismatch;
  // Skips components the entry does not give, which lets the full URL data and the partial objects
  // built by the host and encoding tests share this function. Differences are collected rather
  // than stopping at the first, so one report shows them all.
  auto check = [&](const char* key, const std::string& actual) {
    if (expected.contains(key) && expected[key].get<std::string>() != actual) {
      mismatch += std::string(key) + " " + json(actual).dump() + " != " + expected[key].dump() + "; ";
    }
  };
  check("href", url->href());
  check("protocol", url->protocol());
  check("username", url->username());
  check("password", url->password());
  check("host", url->host());
  check("hostname", url->hostname());
  check("port", url->port());
  check("pathname", url->pathname());
  check("search", url->search());
  check("hash", url->hash());
  check("origin", url->origin().serialize());
  // The expected value is the serialized form, so this covers both directions: the query is parsed
  // into pairs and written out again.
  if (expected.contains("searchParams")) check("searchParams", SearchParams(url->search()).to_string());
  // The serialization must read back as the same URL.
  auto again = Url::parse(url->href());
  if (!again || again->href() != url->href()) mismatch += "href does not read back the same; ";
  return mismatch;
}

TEST(UrlConformance, UrlTestData) {
  auto data = load("urltestdata.json");
  ASSERT_TRUE(data.has_value()) << "urltestdata.json not found in " << VELMORAN_TESTDATA_DIR;
  // With an empty list, any mismatch in this file is a test failure.
  Tally tally("urltestdata.json", {});
  for (const auto& entry : *data) {
    // The array may mix other values, such as strings, with the cases; only objects are cases.
    if (!entry.is_object()) continue;
    std::string input = entry["input"];
    // A null base means the input is parsed alone. Both keys must be present, because operator[]
    // on a const json does not insert a missing one.
    std::expected<Url, UrlError> url =
        entry["base"].is_null() ? Url::parse(input) : Url::parse(input, entry["base"].get<std::string>());
    tally.record(input, compare(url, entry));
  }
}

// Both host files: the input is the host of an https URL; a null output means the URL fails.
void run_host_file(const std::string& file, std::vector<KnownFailure> known) {
  auto data = load(file);
  // A fatal assertion returns from the enclosing function, which is why this helper returns void.
  // It has to stand before data is dereferenced.
  ASSERT_TRUE(data.has_value()) << file << " not found in " << VELMORAN_TESTDATA_DIR;
  Tally tally(file, std::move(known));
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    std::string input = entry["input"];
    if (input.empty()) {
      tally.not_applicable("\"\"", "an empty host cannot be put into a URL");
      continue;
    }
    // The path /x marks where the host ends and gives compare a known pathname to check.
    auto url = Url::parse("https://" + input + "/x");
    std::string mismatch;
    if (entry["output"].is_null()) {
      if (url) mismatch = "parsed with host " + url->host() + " but should fail";
    } else {
      std::string output = entry["output"];
      // nlohmann turns a list of pairs that start with a string into an object. No port is given,
      // so host and hostname are expected to be the same.
      json expected = {
          {"href", "https://" + output + "/x"}, {"host", output}, {"hostname", output}, {"pathname", "/x"}};
      mismatch = compare(url, expected);
    }
    tally.record(input, mismatch);
  }
}

// A missing toascii.json fails this test through the assertion in run_host_file, whereas the IDNA
// file below is optional.
TEST(UrlConformance, ToAscii) { run_host_file("toascii.json", kToAsciiKnown); }

TEST(UrlConformance, IdnaTestV2) {
  auto path = std::string(VELMORAN_TESTDATA_DIR) + "/IdnaTestV2.json";
  // The probe comes first because run_host_file would treat the missing file as a failure.
  if (!std::ifstream(path)) GTEST_SKIP() << "IdnaTestV2.json is not present";
  run_host_file("IdnaTestV2.json", kIdnaTestV2Known);
}

// Only the UTF-8 column applies: this parser always encodes queries as UTF-8, as URLs outside a
// document with a legacy encoding do.
TEST(UrlConformance, PercentEncoding) {
  auto data = load("percent-encoding.json");
  if (!data) GTEST_SKIP() << "percent-encoding.json is not present";
  Tally tally("percent-encoding.json", {});
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    std::string input = entry["input"];
    // The output object maps encoding names to expected text, so one entry can give one recorded
    // case and several that do not apply.
    for (const auto& [encoding, output] : entry["output"].items()) {
      if (encoding != "utf-8") {
        tally.not_applicable(json(input).dump() + " in " + encoding, "queries are always UTF-8 here");
        continue;
      }
      // The input is placed in both the query and the fragment, so one parse exercises the
      // encoding of each, and the same expected text must come out of both.
      auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
      json expected = {{"search", "?" + output.get<std::string>()}, {"hash", "#" + output.get<std::string>()}};
      tally.record(input, compare(url, expected));
    }
  }
}

}  // namespace
}  // namespace velmoran::core::url
