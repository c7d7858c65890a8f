#include "app/script_worker/script_worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/platform/alloc/capped_alloc.h"
#include "app/script_worker/js_engine.h"
#include "core/render/override.h"
#include "core/text/utf8.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::app::script_worker {

namespace {

using core::render::kMaxConfigBytes;
using core::render::kMaxScriptBytes;

constexpr std::string_view kWorker = "worker";
constexpr std::string_view kBudget = "budget";
constexpr std::string_view kJson = "json";
constexpr std::string_view kRuntime = "runtime";
constexpr std::string_view kNotObject = "notobject";

// Characters that would change the literal, or hide in it, are escaped; all others stand as they are.
void append_string_literal(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = core::text::next_code_point(text, pos);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    const bool line_break = cp == 0x2028 || cp == 0x2029;
    if (control || line_break || cp == core::text::kInvalidCodePoint) {
      // The text is well-formed UTF-8 (written by the JSON writer); an invalid byte cannot occur, but
      // would become U+FFFD rather than be passed on raw.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     cp == core::text::kInvalidCodePoint ? 0xFFFDu : unsigned(cp));
      continue;
    }
    out.append(text.substr(start, pos - start));
  }
  out.push_back('"');
}

std::string success_line(const std::string& yaml_text) {
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = true;
  j["result"] = yaml_text;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The configuration as the compact JSON text that main receives.
std::optional<std::string> config_to_json(std::string_view config) {
  auto doc = core::yaml::read(config);
  if (!doc) return std::nullopt;
  auto j = core::yaml::to_ordered_json(*doc, core::yaml::TagMode::wrap);
  if (!j) return std::nullopt;
  try {
    return j->dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

[[noreturn]] void write_line_and_exit(const std::string& object) {
  std::string line;
  line.reserve(object.size() + 32);
  line += '\n';
  line += core::render::kScriptResultMarker;
  line += object;
  line += '\n';
  // Write errors are ignored: nobody is left to tell.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

std::string write_script_worker_failure(std::string_view kind) {
  return fmt::format(R"({{"kind":"{}","ok":false}})", kind);
}

std::string wrap_script(std::string_view script, std::string_view config_json) {
  std::string source;
  source.reserve(script.size() + config_json.size() + config_json.size() / 8 + 64);
  source += "(function(){\n";
  source += script;
  source += "\nreturn main(JSON.parse(";
  append_string_literal(source, config_json);
  source += "));\n})()";
  return source;
}

std::string run_request(std::string_view input) {
  if (input.size() > kMaxRequestBytes || !core::text::is_valid_utf8(input)) return write_script_worker_failure(kBudget);

  std::string script, config;
  {
    // The parsed request is dropped as soon as its two texts are out.
    auto request = nlohmann::json::parse(input, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return write_script_worker_failure(kJson);
    const auto s = request.find("script");
    const auto c = request.find("config");
    if (s == request.end() || c == request.end() || !s->is_string() || !c->is_string())
      return write_script_worker_failure(kJson);
    // Moved out, not copied: every byte allocated counts against the budget.
    script = std::move(s->get_ref<std::string&>());
    config = std::move(c->get_ref<std::string&>());
  }
  if (config.size() > kMaxConfigBytes || script.size() > kMaxScriptBytes) return write_script_worker_failure(kBudget);

  std::string source;
  {
    const auto config_json = config_to_json(config);
    if (!config_json) return write_script_worker_failure(kJson);
    source = wrap_script(script, *config_json);
  }

  const auto value = evaluate_to_json(source, kMaxConfigBytes, kMaxConfigBytes);
  if (!value) {
    switch (value.error()) {
      case JsFailure::Budget: return write_script_worker_failure(kBudget);
      case JsFailure::Runtime: return write_script_worker_failure(kRuntime);
      case JsFailure::NoJson: return write_script_worker_failure(kNotObject);
      case JsFailure::Engine: return write_script_worker_failure(kWorker);
    }
  }

  const auto result = nlohmann::json::parse(*value, nullptr, false);
  if (result.is_discarded()) return write_script_worker_failure(kJson);
  if (!result.is_object()) return write_script_worker_failure(kNotObject);
  auto yaml_text = core::yaml::write_json_tree(result);
  if (!yaml_text) return write_script_worker_failure(kJson);
  if (yaml_text->size() > kMaxConfigBytes) return write_script_worker_failure(kBudget);
  return success_line(*yaml_text);
}

void script_worker_main(ArmAllocationCap arm) {
  const std::uint8_t previous = arm();
  if (previous != kAllocUncapped && previous != kAllocCapped) write_line_and_exit(write_script_worker_failure(kWorker));

  // One byte past the limit is read to tell an oversized request.
  std::string input;
  char chunk[65536];
  while (input.size() <= kMaxRequestBytes) {
    const std::size_t want = std::min(sizeof chunk, kMaxRequestBytes + 1 - input.size());
    const ssize_t got = ::read(STDIN_FILENO, chunk, want);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      write_line_and_exit(write_script_worker_failure(kBudget));
    }
    input.append(chunk, static_cast<std::size_t>(got));
  }
  write_line_and_exit(run_request(input));
}

}  // namespace velmoran::app::script_worker
