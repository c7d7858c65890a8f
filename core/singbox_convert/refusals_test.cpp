// test-label: singbox
// Every kind of refusal, with the exact text the user sees in English and in Chinese.
#include <gtest/gtest.h>

#include "core/singbox_convert/test_support.h"

namespace velmoran::core::singbox {
namespace {

using Kind = ConvertError::Kind;

// One valid node named A, shared by the rows below so that a group has a member to refer to. Only
// adjacent string literals are joined by the compiler, so this has to be a macro: `NODE
// "proxy-groups: ..."` becomes one text, which a const char* could not do. The closing newline is
// needed because the next literal starts a new top-level key. With A taken, a group that is also
// named A is a duplicate.
#define NODE "proxies: [{name: A, type: socks5, server: s, port: 1}]\n"

// One row: a profile and the refusal it has to produce. The kind stands beside the texts because
// similar wording can belong to different kinds: for the same group G, tolerance 70000 is Invalid
// while tolerance 0 is NoEquivalent.
struct Refusal {
  // A complete YAML profile, not a fragment. It has to pass the checks that run before the one the
  // row is about, or an earlier refusal takes its place. The same text labels the row when a check
  // fails.
  const char* profile;
  Kind kind;
  // Compared in full, so quotes, backticks and units are fixed too. The "Parse failed: " prefix
  // goes with Kind::Parse: changing the kind of a row changes its text as well.
  const char* en;
  // Not everything is translated: the detail of a YAML type error ("invalid type: null, expected a
  // sequence") and type names such as string and number are the same in both languages.
  const char* zh;
};

// Rows are grouped by the part of the profile that is refused. A section counts by its presence:
// `dns: {enable: false}` and `hosts: []` are refused although one is disabled and the other empty,
// and a single message names all such sections. String values are quoted in some group messages
// (`expected-status = "200"`) and bare in others (`filter = HK`), so copy the form the field
// really has. The row for interval 1.5 also sets tolerance 5, since an unset tolerance is a
// refusal of its own.
const Refusal kRefusals[] = {
    // the profile as a whole
    {"[a, b]", Kind::MissingProxies, "Configuration is missing `proxies`", "配置缺少 proxies 段"},
    {"mode: rule", Kind::MissingProxies, "Configuration is missing `proxies`", "配置缺少 proxies 段"},
    {"dns: {enable: false}\nhosts: []\ntun: {enable: true}\nproxies: []", Kind::DropsSemantics,
     "Switching to sing-box would drop resolution semantics for: dns (custom DNS upstreams & domain routing), hosts "
     "(local host mappings), tun (inline core TUN config). Keep using mihomo, or remove these sections from the "
     "profile and retry",
     "切换到 sing-box 会丢失以下配置的解析语义：dns（自定义 DNS "
     "上游与分域名解析）、hosts（本地域名映射）、tun（内核自带 TUN "
     "配置）。请保持 mihomo 内核，或在订阅中移除这些段后重试"},
    {"sniffer: true", Kind::DropsSemantics,
     "Switching to sing-box would drop resolution semantics for: sniffer (domain sniffing). Keep using mihomo, or "
     "remove these sections from the profile and retry",
     "切换到 sing-box 会丢失以下配置的解析语义：sniffer（域名嗅探）。请保持 mihomo 内核，或在订阅中移除这些段后重试"},
    // records
    {"proxies: null", Kind::Parse, "Parse failed: proxies: invalid type: null, expected a sequence",
     "解析失败：proxies: invalid type: null, expected a sequence"},
    {"proxies: []\nproxy-groups: null", Kind::Parse,
     "Parse failed: proxy-groups: invalid type: null, expected a sequence",
     "解析失败：proxy-groups: invalid type: null, expected a sequence"},
    // names
    {"proxies: [{name: REJECT, type: ss, server: s, port: 1}]", Kind::Parse,
     "Parse failed: Proxy name \"REJECT\" is empty or reserved",
     "解析失败：节点名「REJECT」保留或为空，不能作为出站标识"},
    {"proxies: [{name: DIRECT, type: ss, server: s, port: 1}]", Kind::Parse,
     "Parse failed: Duplicate or reserved proxy name \"DIRECT\"", "解析失败：重复的节点名称或与保留出站重名「DIRECT」"},
    {NODE "proxy-groups: [{name: '', type: select}]", Kind::Invalid, "Policy group name \"\" is empty or reserved",
     "策略组名「」保留或为空"},
    {NODE "proxy-groups: [{name: A, type: select}]", Kind::Invalid, "Duplicate policy group name \"A\"",
     "重复的策略组名「A」"},
    {"proxies: []\nrules: MATCH,DIRECT", Kind::Parse,
     "Parse failed: Invalid `rules` section type: expected list, got string",
     "解析失败：rules 段类型错误：期望列表，实际 string"},
    // rules
    {"proxies: []\nrules: [5]", Kind::Parse, "Parse failed: rules entry 1: expected string rule, got number",
     "解析失败：rules 第 1 条：期望字符串规则，实际 number"},
    {"proxies: []\nrules: [',a,DIRECT']", Kind::Parse, "Parse failed: rules entry 1: missing rule type",
     "解析失败：rules 第 1 条：缺少规则类型"},
    {"proxies: []\nrules: ['DOMAIN,a']", Kind::Parse, "Parse failed: rules entry 1: missing target outbound",
     "解析失败：rules 第 1 条：缺少目标出站"},
    {"proxies: []\nrules: ['DOMAIN,a,X']", Kind::Parse, "Parse failed: rules entry 1: target outbound is not defined",
     "解析失败：rules 第 1 条：目标出站未定义"},
    {"proxies: []\nrules: ['DOMAIN,a.example,DIRECT,no-resolve']", Kind::Parse,
     "Parse failed: rules entry 1: contains unsupported extra parameters (such as no-resolve)",
     "解析失败：rules 第 1 条：包含当前无法等价转换的额外参数（例如 no-resolve）"},
    {"proxies: []\nrules: ['MATCH,DIRECT', 'DOMAIN,a,DIRECT']", Kind::Parse,
     "Parse failed: rules entry 1: MATCH must appear only once and at the end",
     "解析失败：rules 第 1 条：MATCH 必须位于最后，且只能出现一次"},
    {"proxies: []\nrules: ['DOMAIN,,DIRECT']", Kind::Parse, "Parse failed: rules entry 1: missing rule payload",
     "解析失败：rules 第 1 条：缺少匹配参数"},
    {"proxies: []\nrules: ['DOMAIN,a,DIRECT', 'RULE-SET,ads,REJECT']", Kind::UnsupportedRuleType,
     "Unsupported rule type: rules entry 2", "不支持的规则类型：rules 第 2 条"},
    {"proxies: []\nrules: ['GEOIP,c.n,DIRECT']", Kind::Parse, "Parse failed: rules entry 1: invalid GEOIP payload",
     "解析失败：rules 第 1 条：GEOIP 参数无效"},
    {"proxies: []\nrules: ['GEOSITE,a.b,DIRECT']", Kind::Parse, "Parse failed: rules entry 1: invalid GEOSITE payload",
     "解析失败：rules 第 1 条：GEOSITE 参数无效"},
    {"proxies: []\nrules: ['DST-PORT,80-443,DIRECT']", Kind::Parse,
     "Parse failed: rules entry 1: invalid DST-PORT port", "解析失败：rules 第 1 条：DST-PORT 端口无效"},
    // nodes
    {"proxies: [{name: A, type: vless, server: s, port: 1, flow: xtls-rprx-vision}]", Kind::Parse,
     "Parse failed: Node \"A\" (vless) field `flow` cannot be converted equivalently; use mihomo",
     "解析失败：节点「A」（vless）的 flow 无法等价转换，请使用 mihomo 内核"},
    {"proxies: [{name: A, type: vmess, server: s, port: 1, network: ws, ws-opts: {foo: 1}}]", Kind::Parse,
     "Parse failed: Node \"A\" (vmess) field `ws-opts (unknown field)` cannot be converted equivalently; use mihomo",
     "解析失败：节点「A」（vmess）的 ws-opts（未知字段） 无法等价转换，请使用 mihomo 内核"},
    {"proxies: [{name: A, type: wireguard, server: s, port: 1}]", Kind::UnsupportedProxyType,
     "Unsupported proxy type: wireguard", "不支持的代理类型：wireguard"},
    // groups: fields without an equivalent
    {NODE "proxy-groups: [{name: G, type: select, use: [p1, p2]}]", Kind::NoEquivalent,
     "Policy group \"G\" field `use = p1,p2` has no sing-box equivalent (proxy providers are outside the conversion "
     "model; member set cannot be expanded equivalently); keep using mihomo or edit the profile",
     "策略组「G」字段 use = p1,p2：sing-box 无等价表达（节点提供者不在转换模型内，成员集合无法等价展开）；请继续使用 "
     "mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, include-all: true}]", Kind::NoEquivalent,
     "Policy group \"G\" field `include-all = true` has no sing-box equivalent (member list includes provider proxies "
     "that cannot be expanded equivalently); keep using mihomo or edit the profile",
     "策略组「G」字段 include-all = true：sing-box 无等价表达（成员来源含提供者节点，转换器无法等价展开）；请继续使用 "
     "mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, include-all-proxies: true, filter: HK}]", Kind::NoEquivalent,
     "Policy group \"G\" field `filter = HK` has no sing-box equivalent (member filter rules are outside the "
     "conversion model); keep using mihomo or edit the profile",
     "策略组「G」字段 filter = HK：sing-box 无等价表达（成员过滤规则不在转换模型内）；请继续使用 mihomo 或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], disable-udp: true}]", Kind::NoEquivalent,
     "Policy group \"G\" field `disable-udp = true` has no sing-box equivalent (sing-box policy groups have no "
     "per-group UDP toggle); keep using mihomo or edit the profile",
     "策略组「G」字段 disable-udp = true：sing-box 无等价表达（sing-box 策略组无逐组 UDP 开关）；请继续使用 mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], expected-status: '200'}]", Kind::NoEquivalent,
     "Policy group \"G\" field `expected-status = \"200\"` has no sing-box equivalent (sing-box urltest has no "
     "expected-status health check field); keep using mihomo or edit the profile",
     "策略组「G」字段 expected-status = \"200\"：sing-box 无等价表达（sing-box urltest "
     "无健康状态码判定字段）；请继续使用 "
     "mihomo 或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], lazy: false}]", Kind::NoEquivalent,
     "Policy group \"G\" field `lazy = false` has no sing-box equivalent (sing-box urltest has no lazy probing "
     "toggle); keep using mihomo or edit the profile",
     "策略组「G」字段 lazy = false：sing-box 无等价表达（sing-box urltest 无按需测速开关）；请继续使用 mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], empty-fallback: DIRECT}]", Kind::NoEquivalent,
     "Policy group \"G\" field `empty-fallback = \"DIRECT\"` has no sing-box equivalent (sing-box policy groups have "
     "no empty-fallback field); keep using mihomo or edit the profile",
     "策略组「G」字段 empty-fallback = \"DIRECT\"：sing-box 无等价表达（sing-box 策略组无空组回退字段）；请继续使用 "
     "mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], exclude-filter: HK}]", Kind::NoEquivalent,
     "Policy group \"G\" field `exclude-filter = \"HK\"` has no sing-box equivalent (converter cannot preserve member "
     "exclusion filters); keep using mihomo or edit the profile",
     "策略组「G」字段 exclude-filter = \"HK\"：sing-box 无等价表达（转换器无法保留成员排除规则）；请继续使用 mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], include-all-providers: 1}]", Kind::NoEquivalent,
     "Policy group \"G\" field `include-all-providers = 1` has no sing-box equivalent (converter cannot expand proxy "
     "providers); keep using mihomo or edit the profile",
     "策略组「G」字段 include-all-providers = 1：sing-box 无等价表达（转换器无法展开节点提供者）；请继续使用 mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], max-failed-times: 3}]", Kind::NoEquivalent,
     "Policy group \"G\" field `max-failed-times = 3` has no sing-box equivalent (sing-box policy groups have no "
     "max-failed-times field); keep using mihomo or edit the profile",
     "策略组「G」字段 max-failed-times = 3：sing-box 无等价表达（sing-box 策略组无失败次数触发重测字段）；请继续使用 "
     "mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], timeout: 5000}]", Kind::NoEquivalent,
     "Policy group \"G\" field `timeout = 5000` has no sing-box equivalent (sing-box policy groups have no per-group "
     "test timeout field); keep using mihomo or edit the profile",
     "策略组「G」字段 timeout = 5000：sing-box 无等价表达（sing-box 策略组无逐组测速超时字段）；请继续使用 mihomo "
     "或修改源配置"},
    {"proxies: []\nproxy-groups: [{name: G, type: select, include-all-proxies: true}]", Kind::NoEquivalent,
     "Policy group \"G\" field `include-all-proxies = true` has no sing-box equivalent (mihomo falls back on empty "
     "groups when no proxies are declared); keep using mihomo or edit the profile",
     "策略组「G」字段 include-all-proxies = true：sing-box 无等价表达（没有已声明节点时 mihomo "
     "使用空组回退）；请继续使用 "
     "mihomo 或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], url: 'http://cp.example/'}]", Kind::NoEquivalent,
     "Policy group \"G\" field `url = http://cp.example/` has no sing-box equivalent (sing-box selector has no "
     "health-check fields); keep using mihomo or edit the profile",
     "策略组「G」字段 url = http://cp.example/：sing-box 无等价表达（sing-box selector 无健康检查字段）；请继续使用 "
     "mihomo "
     "或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], interval: 300}]", Kind::NoEquivalent,
     "Policy group \"G\" field `interval = 300` has no sing-box equivalent (sing-box selector has no health-check "
     "fields); keep using mihomo or edit the profile",
     "策略组「G」字段 interval = 300：sing-box 无等价表达（sing-box selector 无健康检查字段）；请继续使用 mihomo "
     "或修改源配置"},
    // groups: members, values and types
    {NODE "proxy-groups: [{name: G, type: select}]", Kind::Invalid, "Policy group \"G\" has no members",
     "策略组「G」没有成员"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [X]}]", Kind::Invalid,
     "Policy group \"G\" references unknown member \"X\"", "策略组「G」引用了不存在的成员「X」"},
    {NODE "proxy-groups: [{name: G, type: select, proxies: [A], default-selected: 1}]", Kind::Invalid,
     "Policy group \"G\" has invalid default-selected=1: must be a member name",
     "策略组「G」的 default-selected=1 非法：必须是成员名称"},
    {NODE "proxy-groups: [{name: G, type: url-test, proxies: [A]}]", Kind::NoEquivalent,
     "Policy group \"G\" uses unset tolerance (mihomo defaults to 0ms), which sing-box 1.14.2 coerces to 50ms; keep "
     "using mihomo or set an explicit positive tolerance (1..65535ms)",
     "策略组「G」的 tolerance 未配置（mihomo 默认 0ms）：sing-box 1.14.2 会改用 50ms，无法等价保留零容差；请继续使用 "
     "mihomo，或在源配置中显式设置 1..65535ms 的正 tolerance"},
    {NODE "proxy-groups: [{name: G, type: url-test, proxies: [A], tolerance: 0}]", Kind::NoEquivalent,
     "Policy group \"G\" uses tolerance=0, which sing-box 1.14.2 coerces to 50ms; keep using mihomo or set an "
     "explicit positive tolerance (1..65535ms)",
     "策略组「G」的 tolerance=0：sing-box 1.14.2 会改用 50ms，无法等价保留零容差；请继续使用 "
     "mihomo，或在源配置中显式设置 "
     "1..65535ms 的正 tolerance"},
    {NODE "proxy-groups: [{name: G, type: url-test, proxies: [A], tolerance: 70000}]", Kind::Invalid,
     "Policy group \"G\" has invalid tolerance=70000: must be an integer in 0..65535 ms",
     "策略组「G」的 tolerance=70000 非法：必须是 0..65535 的整数（毫秒）"},
    {NODE "proxy-groups: [{name: G, type: url-test, proxies: [A], tolerance: 5, interval: 1.5}]", Kind::Invalid,
     "Policy group \"G\" has invalid interval=1.5: must be an integer in 0..9223372036 seconds",
     "策略组「G」的 interval=1.5 非法：必须是 0..9223372036 的整数（秒）"},
    {NODE "proxy-groups: [{name: G, type: load-balance, proxies: [A]}]", Kind::NoEquivalent,
     "Policy group \"G\" type `load-balance` has no sing-box equivalent; fallback would drop automatic selection "
     "semantics — keep using mihomo or update the profile",
     "策略组「G」类型 load-balance：sing-box 无等价转换，降级会失去自动选路语义；请继续使用 mihomo 或修改源配置"},
    {NODE "proxy-groups: [{name: G, type: relay, proxies: [A]}]", Kind::UnsupportedProxyType,
     "Unsupported proxy type: group type relay", "不支持的代理类型：组类型 relay"},
};

// Each profile is converted once and its error is rendered twice, so one error value must carry
// enough for both languages: the language is chosen when the text is shown, not during conversion.
// A further refusal of this sort needs only a new row.
TEST(Refusals, ExactTextInBothLanguages) {
  for (const auto& r : kRefusals) {
    // Adds the profile to the output of a check that fails in this pass. Without it, every row
    // would report the same source line and nothing would tell which one failed.
    SCOPED_TRACE(r.profile);
    // No DNS settings or checks are passed, so the rows depend on the profile text and on what the
    // helper supplies by itself.
    auto out = testing::convert(r.profile);
    // This has to be an ASSERT, because reading error() from a result that holds a value is
    // undefined. It leaves the whole test and not just this pass: after a profile that
    // unexpectedly converts, the later rows are not run.
    ASSERT_FALSE(out.has_value());
    // From here on a failure does not stop the row, so a wrong kind cannot hide a wrong text: one
    // run can report all three differences.
    EXPECT_EQ(out.error().kind, r.kind);
    EXPECT_EQ(testing::shown(out.error(), Language::English), r.en);
    EXPECT_EQ(testing::shown(out.error(), Language::Chinese), r.zh);
  }
}

// Covers refusals that come from the DNS checks handed to the conversion; the profile itself has
// no nodes, groups or rules to refuse. Two sources are tried: first the settings as a whole, then
// a single upstream. Both must come out as Parse errors that keep the words of the checks
// unchanged.
TEST(Refusals, DnsRefusalsArePassedOnAsParseFailures) {
  testing::TableDnsChecks checks;
  // The refusal is set by hand, so the default `dns` below needs no real fault to trigger it.
  checks.settings_refusal = "sing-box does not support separate bootstrap upstreams yet";
  DnsSettings dns;
  auto out = testing::convert("proxies: []", dns, checks);
  ASSERT_FALSE(out.has_value());
  // Compares the whole error, kind and message together, instead of the rendered text. The
  // sentence must arrive as it was given, with no section name or position added to it.
  EXPECT_EQ(out.error(),
            ConvertError::parse(Message::verbatim("sing-box does not support separate bootstrap upstreams yet")));

  // A second set of checks, with no refusal of the settings, so that the conversion gets past that
  // step and reaches the individual upstreams.
  testing::TableDnsChecks table;
  // The only upstream this table is given, under the same spelling that `proxy_nameservers` uses
  // below. The port 853 comes from this entry, as the address names none.
  table.upstreams["tls://8.8.8.8"] = {"8.8.8.8", std::nullopt, "tls", 853};
  dns.mode = DnsMode::Custom;
  // Has an entry in the table, so this list cannot be the cause of the error expected below.
  dns.proxy_nameservers = {"tls://8.8.8.8"};
  dns.direct_nameservers = {"udp://bad"};
  // `out` is assigned anew, so the checks that follow see the second conversion alone.
  out = testing::convert("proxies: []", dns, table);
  ASSERT_FALSE(out.has_value());
  // The text repeats the upstream as the settings spell it, which tells a user with several
  // upstreams which one to change.
  EXPECT_EQ(out.error(), ConvertError::parse(Message::verbatim("bad upstream udp://bad")));
}

// Each profile here has more than one fault, and the refusal that comes out shows which check ran
// first. Reordering the conversion steps would still refuse these profiles, but with a different
// text, and this test is what notices it. The first comparison looks at 14 characters only:
// "Switching to s" is enough to tell the section refusal from the "Parse failed: " text that a
// node named REJECT gets.
TEST(Refusals, EarlierStepsWin) {
  // a refused section before a broken node; a name error before a rule error; a rule error
  // before a node refusal; a node refusal before a group refusal
  EXPECT_EQ(testing::refusal("hosts: {a: 1.2.3.4}\nproxies: [{name: REJECT}]").substr(0, 14), "Switching to s");
  // There are three faults: the reserved name DIRECT, the node type x and a rule that is a number.
  // The name is reported, so names must be checked before the node's type as well as before the
  // rules.
  EXPECT_EQ(testing::refusal("proxies: [{name: DIRECT, type: x, server: s, port: 1}]\nrules: [5]"),
            "Parse failed: Duplicate or reserved proxy name \"DIRECT\"");
  // `FOO,a,DIRECT` has a payload and a known target, so the rule gets as far as the look-up of its
  // type and fails there. With an unknown target it would fail sooner, with a Parse text. The node
  // type x must not be reported yet.
  EXPECT_EQ(testing::refusal("proxies: [{name: A, type: x, server: s, port: 1}]\nrules: ['FOO,a,DIRECT']"),
            "Unsupported rule type: rules entry 1");
  // With no rules to fail, the refusal of the node type x comes to light, ahead of anything about
  // the group. G lists A, which is a declared name, so an unknown member cannot be the group's
  // fault.
  EXPECT_EQ(testing::refusal("proxies: [{name: A, type: x, server: s, port: 1}]\n"
                             "proxy-groups: [{name: G, type: fallback, proxies: [A]}]"),
            "Unsupported proxy type: x");
}

}  // namespace
}  // namespace velmoran::core::singbox
