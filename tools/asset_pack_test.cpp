// test-label: shell
#include <gtest/gtest.h>

#include <random>

#include "app/platform/assets/web_assets.h"
#include "tools/asset_pack.h"

namespace velmoran::tools {
namespace {

using platform::serve_asset;

// Has both a script-src and a style-src directive, so the tests can see which additions land in
// which.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Holds two inline scripts to be digested, theme_script and boot(), among things that must not
// confuse the scan: a commented-out script, an external one, an upper-case tag and a '>' inside a
// quoted attribute.
std::string page(std::string_view theme_script) {
  return std::string(R"(<!doctype html><html><head>
<!-- <script>commented out</script> -->
<script>)") +
         std::string(theme_script) + R"(</script>
<style nonce="__VL_STYLE_NONCE__">body{}</style>
<script type="module" crossorigin src="/assets/app-1.js"></script>
</head><body><div id="root"></div>
<SCRIPT data-x="a>b">
  boot();
</SCRIPT></body></html>)";
}

// Deliberately not in key order, as pack_files sorts. The bundle's position, index 1, is relied on
// by DigestsFollowTheScriptsAsPackaged.
std::vector<std::pair<std::string, std::string>> fixture(std::string_view theme_script = "theme();") {
  return {{"/index.html", page(theme_script)},
          {"/assets/app-1.js", "export const app = 1;"},
          {"/assets/app.css", "body{color:red}"},
          {"/docs.html", "<p>docs</p>"},
          {"/guide/index.html", "<p>guide</p>"}};
}

PackedTable packed(std::vector<std::pair<std::string, std::string>> files = fixture()) {
  auto t = pack_files(std::move(files), 5);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns one.
  EXPECT_TRUE(t.has_value()) << t.error();
  return *t;
}

TEST(AssetTable, RequestsFallBackToHtmlThenIndexThenEntryPage) {
  const PackedTable t = packed();
  const TableView v = view_of(t);
  // Pairs a requested path with the key expected to answer it. Query and fragment are ignored and
  // a leading slash is optional; /docs finds /docs.html, /guide finds /guide/index.html, and
  // anything unmatched gets the entry page.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html?goto=settings", "/index.html"},
      {"/index.html?notifications=1#top", "/index.html"},
      {"/assets/app-1.js?v=2", "/assets/app-1.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/settings", "/index.html"},
      {"/assets/missing.png", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    auto served = serve_asset(v.table, path, kPolicy, "N");
    // ASSERT stops the test before a failed result is dereferenced.
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->key, key) << path;
  }
  EXPECT_EQ(serve_asset(v.table, "/assets/app-1.js", kPolicy, "N")->content_type, "text/javascript");
  EXPECT_EQ(serve_asset(v.table, "/assets/app.css", kPolicy, "N")->content_type, "text/css");
  EXPECT_EQ(serve_asset(v.table, "/", kPolicy, "N")->content_type, "text/html");

  // Without an entry page a path that is not in the table is an error, not an empty answer.
  const PackedTable bare = packed({{"/a.js", "1"}});
  // The temporary TableView lives until the end of the full expression, so the pointers in its
  // table hold during the call.
  EXPECT_FALSE(serve_asset(view_of(bare).table, "/b", kPolicy, "N").has_value());
}

TEST(AssetTable, PolicyHeaderOnlyOnHtmlWithDigestsAndNonce) {
  const PackedTable t = packed();
  const TableView v = view_of(t);
  const std::string bundle = csp_digest("export const app = 1;");
  const std::string theme = csp_digest("theme();");
  // The line breaks and indent around boot(); belong to the script's text and so to its digest.
  const std::string boot = csp_digest("\n  boot();\n");
  auto index = serve_asset(v.table, "/", kPolicy, "Tm9uY2U=");
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(index->content_security_policy.has_value());
  // The order is fixed: the shared bundle digest first, then the page's own scripts in document
  // order, all in script-src, while the nonce goes to style-src.
  EXPECT_EQ(*index->content_security_policy, "default-src 'self'; script-src 'self' " + bundle + " " + theme + " " +
                                                 boot + "; style-src 'self' 'unsafe-inline' 'nonce-Tm9uY2U='");
  // The nonce in the body must equal the one in the header, or the browser would refuse the style
  // element.
  EXPECT_NE(index->body.find(R"(<style nonce="Tm9uY2U=">)"), std::string::npos);
  EXPECT_EQ(index->body.find("__VL_STYLE_NONCE__"), std::string::npos);

  // Another HTML page carries the bundle's digest but none of the entry page's inline scripts.
  auto docs = serve_asset(v.table, "/docs", kPolicy, "x");
  ASSERT_TRUE(docs->content_security_policy.has_value());
  EXPECT_NE(docs->content_security_policy->find(bundle), std::string::npos);
  EXPECT_EQ(docs->content_security_policy->find(theme), std::string::npos);

  for (std::string_view path : {"/assets/app-1.js", "/assets/app.css"})
    EXPECT_FALSE(serve_asset(v.table, path, kPolicy, "x")->content_security_policy.has_value()) << path;
}

TEST(AssetTable, DigestsFollowTheScriptsAsPackaged) {
  // A fixed expected value pins the hash, the Base64 form and the quoting together; the other
  // tests compare csp_digest only with itself.
  EXPECT_EQ(csp_digest("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  const PackedTable before = packed(fixture("theme();"));
  // One trailing space is the whole difference, enough to change the first digest and leave the
  // boot() one alone.
  const PackedTable after = packed(fixture("theme(); "));
  auto index_digests = [](const PackedTable& t) {
    for (const auto& a : t.assets)
      if (a.key == "/index.html") return a.digests;
    return std::vector<std::string>{};
  };
  // Also guards the [0] and [1] below against an empty result.
  ASSERT_EQ(index_digests(before).size(), 2u);
  EXPECT_NE(index_digests(before)[0], index_digests(after)[0]);
  EXPECT_EQ(index_digests(before)[1], index_digests(after)[1]);
  EXPECT_EQ(before.shared_digests, after.shared_digests);

  auto bundle_changed = fixture();
  // Index 1 is /assets/app-1.js, whose digest is shared by the pages.
  bundle_changed[1].second += "\n";
  EXPECT_NE(packed(bundle_changed).shared_digests, before.shared_digests);
}

TEST(AssetTable, InlineScriptsSkipExternalOnesAndComments) {
  // Covers an unquoted and a single-quoted src, mixed-case tags, and a final script that is never
  // closed, which gives the empty last element.
  const auto scripts = inline_scripts(R"(<script src=x.js></script><!-- <script>no</script> -->
<script type="text/javascript">one</script><Script>two</Script><script async src='y'>three</script><script>)");
  EXPECT_EQ(scripts, (std::vector<std::string>{"one", "two", ""}));
}

TEST(AssetTable, BrotliRoundTripOfEveryEntry) {
  // The fixed seed makes the bytes the same in each run.
  std::mt19937 gen(7);
  // Random bytes hardly compress, so this entry covers output about as large as its input, while
  // the repetitive text below covers the opposite case.
  std::string binary(200000, '\0');
  for (auto& c : binary) c = static_cast<char>(gen() & 0xff);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the bundle\n";
  const PackedTable t = packed({{"/index.html", "<p></p>"}, {"/blob.bin", binary}, {"/assets/big.js", text}});
  const TableView v = view_of(t);
  EXPECT_EQ(serve_asset(v.table, "/blob.bin", kPolicy, "n")->body, binary);
  EXPECT_EQ(serve_asset(v.table, "/assets/big.js", kPolicy, "n")->body, text);
  // Sorting puts /assets/big.js before /blob.bin and /index.html, although it was passed last.
  EXPECT_LT(t.assets[0].compressed.size(), text.size() / 4);  // assets[0] is /assets/big.js

  const unsigned char junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(platform::brotli_decompress(junk, sizeof junk, 10).has_value());
}

TEST(AssetTable, PackingRefusesBadKeys) {
  EXPECT_FALSE(pack_files({{"index.html", "x"}}, 1).has_value());
  // A repeated key is refused even when the contents differ, since a lookup could reach only one
  // of them.
  EXPECT_FALSE(pack_files({{"/a", "x"}, {"/a", "y"}}, 1).has_value());
}

TEST(AssetTable, StyleNoncesAreFreshBase64) {
  auto a = platform::new_style_nonce(), b = platform::new_style_nonce();
  ASSERT_TRUE(a && b);
  // Base64 writes 4 characters for each 3 bytes, so 24 characters stand for 16 to 18 bytes.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace velmoran::tools
