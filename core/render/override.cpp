/*
 * Applies one override to a configuration, either as a YAML merge or by a script that env.scripts
 * runs. A merge edits the tree held by Working in place. A script takes the configuration as text,
 * and the worker's output is searched for its single result line, whose text then replaces the
 * configuration. Script failures travel as ScriptError and become user messages only at the end,
 * in script_error_message. The request writer for the worker's side is here too, so both halves of
 * the exchange stay together.
 */
#include "core/render/override.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/render/texts.h"
#include "core/render/working.h"
#include "core/render/yaml_merge.h"
#include "core/text/utf8.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {

namespace {

constexpr std::size_t kRequestChunk = 8'192;

// The message may stay empty for kinds whose wording script_error_message supplies itself;
// JsRuntime and JsonConversion are the ones that read it.
ScriptError failure(ScriptError::Kind kind, Message message = {}) {
  ScriptError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

ScriptError worker_failed() { return failure(ScriptError::Kind::WorkerFailed); }

// The lines of the output; a carriage return that ends a line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Maps the worker's "kind" word to an error. An unknown word, as well as "worker", ends in the
// WorkerFailed fallback.
ScriptError from_failure(const std::string& kind, const nlohmann::json& line) {
  using K = ScriptError::Kind;
  if (kind == "runtime") {
    ScriptError e = failure(K::JsRuntime, texts::script_execution_failed());
    // The exception's words and line are the detail of the fixed text: one of another form is
    // left out, never a reason to refuse the result.
    if (const auto m = line.find("message"); m != line.end() && m->is_string()) e.exception = m->get<std::string>();
    if (const auto n = line.find("line"); n != line.end() && n->is_number_unsigned() &&
                                          n->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      e.line = static_cast<std::uint32_t>(n->get<std::uint64_t>());
    return e;
  }
  if (kind == "notobject") return failure(K::NotAnObject);
  if (kind == "json") return failure(K::JsonConversion, texts::configuration_conversion_failed());
  if (kind == "timeout") return failure(K::Timeout);
  if (kind == "budget") return failure(K::BudgetExceeded);
  return worker_failed();
}

// The patch is read and checked before the configuration, so when both are bad the patch's error
// is the one shown.
[[nodiscard]] Result<> apply_merge(std::string_view content, Working& config) {
  auto patch = yaml::read(content);
  if (!patch) return std::unexpected(Message::verbatim(patch.error().text()));
  // A null document is what an empty or comment-only patch reads as; it is let through and merges
  // nothing.
  if (!patch->is_mapping() && !patch->is_null()) return std::unexpected(texts::merge_not_a_mapping());
  auto doc = config.doc();
  if (!doc) return std::unexpected(Message::verbatim(doc.error().text()));
  if (!patch->is_null()) deep_merge_yaml(**doc, *patch);
  // Even an empty patch gives the text back written as YAML.
  config.changed();
  return {};
}

[[nodiscard]] std::expected<std::string, ScriptError> run_script(std::string_view content, std::string_view config,
                                                                 Deadline deadline, const RenderEnv& env) {
  // Oversized inputs cost nothing: no file is written and no worker started.
  if (content.size() > kMaxScriptBytes || config.size() > kMaxConfigBytes)
    return std::unexpected(failure(ScriptError::Kind::BudgetExceeded));
  auto output = env.scripts.run(content, config, deadline);
  if (!output) return std::unexpected(std::move(output.error()));
  // The size is checked before the scan and the parse, so oversized output costs neither,
  // whichever ScriptRunner produced it.
  if (output->size() > kMaxWorkerOutputBytes) return std::unexpected(failure(ScriptError::Kind::BudgetExceeded));
  // The whole output is tested, so a bad byte in a line of noise also fails the run, not just one
  // in the result line.
  if (!text::is_valid_utf8(*output)) return std::unexpected(worker_failed());
  return parse_script_worker_result(*output);
}

}  // namespace

Message script_error_message(const ScriptError& e) {
  using K = ScriptError::Kind;
  switch (e.kind) {
    case K::JsRuntime:
      // Without the exception's words the line number is not shown either, even if the worker sent
      // one.
      if (e.exception.empty()) return texts::js_runtime_error(e.message);
      if (e.line > 0)
        return texts::js_runtime_error(
            texts::script_exception_at_line(e.message, e.line, Message::verbatim(e.exception)));
      return texts::js_runtime_error(texts::script_exception(e.message, Message::verbatim(e.exception)));
    case K::NotAnObject: return texts::not_an_object();
    case K::JsonConversion: return texts::json_conversion_failed(e.message);
    case K::Timeout: return texts::script_timed_out();
    case K::BudgetExceeded: return texts::script_budget_exceeded();
    case K::WorkerFailed: return texts::script_worker_failed();
  }
  // Reached only by a value outside the enum, since each kind returns above.
  return {};
}

[[nodiscard]] std::expected<std::string, ScriptError> parse_script_worker_result(std::string_view output) {
  const auto lines = split_lines(output);
  // lines.size() stands for "not found yet", being no valid index.
  std::size_t found = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The marker has to begin a line; output printed in front of it on the same line hides the
    // result.
    if (!lines[i].starts_with(kScriptResultMarker)) continue;
    if (found != lines.size()) return std::unexpected(worker_failed());  // a second result line
    found = i;
  }
  if (found == lines.size()) return std::unexpected(worker_failed());

  json::Reader reader(lines[found].substr(kScriptResultMarker.size()));
  nlohmann::json result;
  // finish() refuses anything after the value, such as {"ok":true,"result":"x"} trailing.
  if (!json::read_any(reader, result) || !reader.finish() || !result.is_object())
    return std::unexpected(worker_failed());
  const auto ok = result.find("ok");
  if (ok == result.end() || !ok->is_boolean()) return std::unexpected(worker_failed());
  if (ok->get<bool>()) {
    const auto text = result.find("result");
    if (text == result.end() || !text->is_string()) return std::unexpected(worker_failed());
    auto& config = text->get_ref<std::string&>();
    if (config.size() > kMaxConfigBytes) return std::unexpected(failure(ScriptError::Kind::BudgetExceeded));
    // Moves the string out of the local JSON value, which saves a copy of up to 8 MiB.
    return std::move(config);
  }
  const auto kind = result.find("kind");
  if (kind == result.end() || !kind->is_string()) return std::unexpected(worker_failed());
  return std::unexpected(from_failure(kind->get<std::string>(), result));
}

void write_script_worker_request(std::string_view script, std::string_view config, const json::TextSink& sink) {
  json::Writer w(json::Layout::Compact, sink, kRequestChunk);
  w.begin_object();
  w.key("script");
  w.string(script);
  w.key("config");
  w.string(config);
  w.end_object();
  // Hands the sink what is left below a full piece; a short request may reach it only here.
  w.flush();
}

// Encodes the whole request with a sink that only counts, so the length always agrees with what
// write_script_worker_request sends, at the cost of a full pass over both texts.
std::size_t script_worker_request_size(std::string_view script, std::string_view config) {
  std::size_t size = 0;
  write_script_worker_request(script, config, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

[[nodiscard]] Result<> apply_override(OverrideKind kind, std::string_view content, Working& config, Deadline deadline,
                                      const RenderEnv& env) {
  // A deadline equal to the current time counts as passed.
  if (env.now() >= deadline) return std::unexpected(script_error_message(failure(ScriptError::Kind::Timeout)));
  if (kind == OverrideKind::Merge) return apply_merge(content, config);
  auto text = config.text();
  if (!text) return std::unexpected(Message::verbatim(text.error().text()));
  // The script sees the configuration's current text, earlier overrides included. That text is
  // replaced only after success, so a failed script leaves config with the text it had.
  auto result = run_script(content, **text, deadline, env);
  if (!result) return std::unexpected(script_error_message(result.error()));
  config.replace_text(std::move(*result));
  return {};
}

[[nodiscard]] Result<std::string> apply_override(OverrideKind kind, std::string_view content, std::string_view config,
                                                 Deadline deadline, const RenderEnv& env) {
  // Works on a copy of the text, so the caller's configuration is untouched whatever the outcome.
  Working working{std::string(config)};
  if (auto done = apply_override(kind, content, working, deadline, env); !done)
    return std::unexpected(std::move(done.error()));
  // text() comes first because it can fail; take_text() then hands the string over to the caller.
  auto text = working.text();
  if (!text) return std::unexpected(Message::verbatim(text.error().text()));
  return working.take_text();
}

}  // namespace velmoran::core::render
