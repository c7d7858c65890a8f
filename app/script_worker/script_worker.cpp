#include "app/script_worker/script_worker.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/platform/alloc/capped_alloc.h"
#include "app/platform/modules/modules.h"
#include "app/script_worker/js/js_engine.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/render/override.h"
#include "core/text/utf8.h"
#include "core/yaml/scalar.h"
#include "core/yaml/yaml.h"

namespace velmoran::app::script_worker {

namespace {

using core::render::kMaxConfigBytes;
using core::render::kMaxScriptBytes;

// Heap tuning of the worker process (see script_worker_main).
constexpr int kLargestHeapBlock = 32 << 20;  // the largest threshold the C library takes
constexpr int kNeverTrim = 1 << 30;
constexpr int kHeapGrowth = 16 << 20;

constexpr std::string_view kWorker = "worker";
constexpr std::string_view kBudget = "budget";
constexpr std::string_view kJson = "json";
constexpr std::string_view kRuntime = "runtime";
constexpr std::string_view kNotObject = "notobject";

// The engine's module beside this executable, loaded when the first script is to run; nullptr,
// with the reason on standard error, when it is missing or belongs to another build.
const ScriptEngine* script_engine() {
  constexpr const char* kWhat = "script engine module";
  auto fail = [](const std::string& why) -> const ScriptEngine* {
    std::fprintf(stderr, "[velmoran] script worker: %s\n", why.c_str());
    return nullptr;
  };
  auto module = velmoran::platform::beside_executable(velmoran::platform::kScriptEngineModuleName, kWhat);
  if (!module) return fail(module.error());
  auto entry = velmoran::platform::open_module(*module, kScriptEngineModuleEntry, kWhat);
  if (!entry) return fail(entry.error());
  const ScriptEngine* table = reinterpret_cast<ScriptEngineEntry*>(*entry)();
  if (table == nullptr || table->version != kScriptEngineVersion || table->table_size != sizeof(ScriptEngine) ||
      table->evaluate_to_json == nullptr)
    return fail(velmoran::platform::another_build(*module, kWhat));
  return table;
}

// Characters that would change the literal, or hide in it, are escaped; all others stand as they are.
void escape_into_literal(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of printable ASCII other than the quote and the backslash go over whole.
    std::size_t run = pos;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos == text.size()) break;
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
}

// Bytes a UTF-8 sequence takes by its first byte (1 for a byte that cannot begin one).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// How many bytes at the end of `piece` begin a character that the piece does not finish.
std::size_t unfinished_tail(std::string_view piece) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, piece.size()); ++back) {
    const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    return sequence_length(c) > back ? back : 0;
  }
  return 0;
}

// The configuration as the compact JSON text that main receives: mappings keep the document's
// order; text, boolean and number keys become text, other keys fail; finite floats in shortest
// form, NaN and the infinities as null; a tagged value as {"<tag>": value}. Handed to the sink
// piece by piece, without a second tree.
class ConfigJson {
 public:
  explicit ConfigJson(core::json::TextSink sink) : w_(core::json::Layout::Compact, std::move(sink)) {}

  bool write(const core::yaml::Value& v) {
    if (!value(v)) return false;
    w_.flush();
    return true;
  }

 private:
  bool value(const core::yaml::Value& v) {
    using core::yaml::Kind;
    switch (v.kind()) {
      case Kind::null: w_.null(); return true;
      case Kind::boolean: w_.boolean(*v.as_bool()); return true;
      case Kind::integer:
        if (auto i = v.as_int())
          w_.signed_integer(*i);
        else
          w_.unsigned_integer(*v.as_uint());
        return true;
      case Kind::floating: w_.floating(*v.as_float()); return true;  // null when not finite
      case Kind::string: w_.string(*v.as_string()); return true;
      case Kind::sequence:
        w_.begin_array();
        for (const auto& item : v.items())
          if (!value(item)) return false;
        w_.end_array();
        return true;
      case Kind::mapping:
        w_.begin_object();
        for (const auto& e : v.entries()) {
          if (!key(e.key) || !value(e.value)) return false;
        }
        w_.end_object();
        return true;
      case Kind::tagged:
        w_.begin_object();
        w_.key(v.tag());
        if (!value(v.inner())) return false;
        w_.end_object();
        return true;
    }
    return false;
  }

  bool key(const core::yaml::Value& k) {
    using core::yaml::Kind;
    switch (k.kind()) {
      case Kind::string: w_.key(*k.as_string()); return true;
      case Kind::boolean:
      case Kind::integer: w_.key(core::yaml::scalar_text(k)); return true;
      case Kind::floating:
        if (!std::isfinite(*k.as_float())) return false;
        w_.key(core::yaml::scalar_text(k));
        return true;
      default: return false;
    }
  }

  core::json::Writer w_;
};

// The request's two texts, read without a tree of the request.
struct Request {
  std::string script;
  std::string config;
};

std::optional<Request> read_request(std::string_view input) {
  core::json::Reader r(input);
  Request out;
  bool script = false, config = false;
  // The configuration is decoded into one buffer as large as the request, which holds it; the
  // script, small, grows as it is read.
  auto take = [&r](std::string& target, std::size_t room) -> bool {
    if (!r.expect_colon()) return false;
    target.reserve(room);
    return r.read_string(target).has_value();
  };
  if (!r.begin_object("a map")) return std::nullopt;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "script") {
      if (!take(out.script, 0)) return std::nullopt;
      script = true;
    } else if (**key == "config") {
      if (!take(out.config, input.size())) return std::nullopt;
      config = true;
    } else if (!r.expect_colon() || !r.skip_value()) {
      return std::nullopt;
    }
  }
  if (!r.end_object() || !r.finish() || !script || !config) return std::nullopt;
  return out;
}

// Writes the result line straight to standard output: a line feed, the marker, the compact JSON
// object and a line feed.
void write_line(const std::expected<std::string, WorkerFailure>& outcome) {
  auto put = [](std::string_view piece) { (void)std::fwrite(piece.data(), 1, piece.size(), stdout); };
  put("\n");
  put(core::render::kScriptResultMarker);
  if (!outcome) {
    put(write_script_worker_failure(outcome.error()));
  } else {
    core::json::Writer w(core::json::Layout::Compact, put);
    w.begin_object();
    w.key("ok");
    w.boolean(true);
    w.key("result");
    w.string(*outcome);
    w.end_object();
    w.flush();
  }
  put("\n");
  (void)std::fflush(stdout);
}

[[noreturn]] void write_line_and_exit(const std::expected<std::string, WorkerFailure>& outcome) {
  // Write errors are ignored: nobody is left to tell.
  write_line(outcome);
  std::_Exit(0);
}

}  // namespace

std::string write_script_worker_failure(const WorkerFailure& failure) {
  std::string out;
  core::json::Writer w(core::json::Layout::Compact, [&out](std::string_view piece) { out.append(piece); });
  // Members in ascending key order.
  w.begin_object();
  w.key("kind");
  w.string(failure.kind);
  if (failure.line > 0) {
    w.key("line");
    w.unsigned_integer(failure.line);
  }
  if (!failure.message.empty()) {
    w.key("message");
    w.string(failure.message);
  }
  w.key("ok");
  w.boolean(false);
  w.end_object();
  w.flush();
  return out;
}

std::string exception_words(std::string_view engine_text) {
  if (!core::text::is_valid_utf8(engine_text)) return {};
  std::string out;
  std::size_t pos = 0;
  while (pos < engine_text.size()) {
    const std::size_t start = pos;
    const char32_t cp = core::text::next_code_point(engine_text, pos);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
    const std::size_t length = control ? 1 : pos - start;
    if (out.size() + length > kMaxExceptionBytes) {
      out += "\u2026";
      break;
    }
    if (control)
      out.push_back(' ');
    else
      out.append(engine_text.substr(start, pos - start));
  }
  return out;
}

std::uint32_t script_line(std::string_view script, std::uint32_t source_line) {
  // The wrapper's first line stands before the script; the script's lines are the language's
  // (a line feed, a carriage return not followed by one, U+2028, U+2029).
  std::uint32_t lines = 1;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '\n' || (c == '\r' && (i + 1 == script.size() || script[i + 1] != '\n')))
      ++lines;
    else if (c == '\xE2' && i + 2 < script.size() && script[i + 1] == '\x80' &&
             (script[i + 2] == '\xA8' || script[i + 2] == '\xA9'))
      ++lines;
  }
  if (source_line < 2 || source_line - 1 > lines) return 0;
  return source_line - 1;
}

WrappedSource::WrappedSource(std::string_view script, std::size_t json_size_hint) {
  // The literal of a configuration's JSON text is about a fifth longer than the text (its
  // quotes are escaped); one buffer of that size takes it without growing.
  source_.reserve(script.size() + json_size_hint + json_size_hint / 4 + 64);
  source_ += "(function(){\n";
  source_ += script;
  source_ += "\nreturn main(JSON.parse(\"";
}

void WrappedSource::append_json(std::string_view piece) {
  if (held_size_ > 0) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(held_[0]));
    const std::size_t take = std::min(length - held_size_, piece.size());
    piece.copy(held_ + held_size_, take);
    held_size_ += take;
    piece.remove_prefix(take);
    if (held_size_ < length) return;
    escape_into_literal(source_, std::string_view(held_, held_size_));
    held_size_ = 0;
  }
  const std::size_t tail = unfinished_tail(piece);
  escape_into_literal(source_, piece.substr(0, piece.size() - tail));
  piece.substr(piece.size() - tail).copy(held_, tail);
  held_size_ = tail;
}

std::string WrappedSource::finish() {
  escape_into_literal(source_, std::string_view(held_, held_size_));
  held_size_ = 0;
  source_ += "\"));\n})()";
  return std::move(source_);
}

std::string wrap_script(std::string_view script, std::string_view config_json) {
  WrappedSource source(script, config_json.size());
  source.append_json(config_json);
  return source.finish();
}

[[nodiscard]] std::expected<std::string, WorkerFailure> run_request(std::string input) {
  auto fail = [](std::string_view kind) { return std::unexpected(WorkerFailure{kind, {}, 0}); };
  if (input.size() > kMaxRequestBytes || !core::text::is_valid_utf8(input)) return fail(kBudget);

  auto request = read_request(input);
  if (!request) return fail(kJson);
  input = std::string();  // every byte allocated counts against the budget; nothing is kept
  if (request->config.size() > kMaxConfigBytes || request->script.size() > kMaxScriptBytes) return fail(kBudget);

  const std::size_t config_size = request->config.size();
  const std::string script = std::move(request->script);
  std::string source;
  {
    // The configuration's JSON text goes straight into the script's literal, never held on its own.
    auto doc = core::yaml::read(request->config);
    if (!doc) return fail(kJson);
    request->config = std::string();  // no longer needed
    WrappedSource wrapped(script, config_size);
    if (!ConfigJson([&wrapped](std::string_view piece) { wrapped.append_json(piece); }).write(*doc)) return fail(kJson);
    *doc = core::yaml::Value();
    source = wrapped.finish();
  }

  const ScriptEngine* engine = script_engine();
  if (engine == nullptr) return fail(kWorker);
  auto value = engine->evaluate_to_json(source, kMaxConfigBytes, kMaxConfigBytes, config_size + config_size / 4);
  source = std::string();
  if (!value) {
    switch (value.error().kind) {
      case JsFailure::Budget: return fail(kBudget);
      case JsFailure::Runtime:
        return std::unexpected(
            WorkerFailure{kRuntime, exception_words(value.error().message), script_line(script, value.error().line)});
      case JsFailure::NoJson: return fail(kNotObject);
      case JsFailure::Engine: return fail(kWorker);
    }
  }

  // JSON is read by the YAML reader's JSON path straight into the tree that is written out.
  auto result = core::yaml::read(*value);
  *value = std::string();
  if (!result) return fail(kJson);
  if (!result->is_mapping()) return fail(kNotObject);
  result->sort_keys();
  auto yaml_text = core::yaml::write(*result);
  if (!yaml_text) return fail(kJson);
  if (yaml_text->size() > kMaxConfigBytes) return fail(kBudget);
  return std::move(*yaml_text);
}

void script_worker_main(AllocationBudget budget) {
  const std::uint8_t previous = budget.arm();
  if (previous != kAllocUncapped && previous != kAllocCapped)
    write_line_and_exit(std::unexpected(WorkerFailure{kWorker, {}, 0}));
  // The engine maps its heap itself, past the allocator: the most it may take is counted now, so
  // that the worker's buffers and the engine's heap together stay within the one budget.
  budget.count(kEngineHeapBudget);
  // The worker holds a few buffers of about the configuration's size one after the other, and
  // millions of small nodes. Served from the heap (not mapped and unmapped one by one) and never
  // handed back to the system while it runs, the memory freed by one step is reused by the next
  // without touching fresh pages again. The budget counts requests, not pages: it is unchanged.
  (void)::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  (void)::mallopt(M_TRIM_THRESHOLD, kNeverTrim);
  (void)::mallopt(M_TOP_PAD, kHeapGrowth);

  // Read in pieces and joined once, so that the input is not copied at every growth. One byte past
  // the limit is read to tell an oversized request.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (bool end = false; !end;) {
    const std::size_t want = std::min(kPiece, kMaxRequestBytes + 1 - total);
    if (want == 0) break;
    std::string piece(want, '\0');
    std::size_t filled = 0;
    while (filled < want) {
      const ssize_t got = ::read(STDIN_FILENO, piece.data() + filled, want - filled);
      if (got == 0) {
        end = true;
        break;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        write_line_and_exit(std::unexpected(WorkerFailure{kBudget, {}, 0}));
      }
      filled += static_cast<std::size_t>(got);
    }
    piece.resize(filled);
    total += filled;
    if (filled > 0) pieces.push_back(std::move(piece));
  }
  std::string input;
  input.reserve(total);
  for (auto& p : pieces) {
    input += p;
    p = std::string();
  }
  pieces = {};
  write_line_and_exit(run_request(std::move(input)));
}

}  // namespace velmoran::app::script_worker
