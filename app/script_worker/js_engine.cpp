#include "app/script_worker/js_engine.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/friend/ErrorMessages.h>

namespace velmoran::app::script_worker {

namespace {

// The engine's garbage-collected heap is mapped by the engine itself, outside the C library's
// allocator, so the process-wide allocation budget does not see it: it gets a ceiling of the same
// size instead.
constexpr std::uint32_t kGcHeapMaxBytes = 512u * 1024 * 1024;
// Native stack that scripts may use (deep native recursion, as in JSON.stringify of a deeply nested
// object, ends in the engine's own "too much recursion" instead of a crash).
constexpr std::size_t kStackQuotaBytes = 2u * 1024 * 1024;
// Frames below the script's own calls: the top-level frame and the wrapping function.
constexpr std::uint32_t kBaseFrames = 2;

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// What the interrupt callback keeps between calls. The worker runs one context on one thread.
struct Budget {
  bool counting = true;
  std::uint64_t checks = 0;
  std::uintptr_t deepest_sp = UINTPTR_MAX;  // the native stack at the last measure of the depth
  bool in_depth_check = false;
  bool exceeded = false;
};
Budget g_budget;

std::size_t stack_quota() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    return std::min<std::size_t>(kStackQuotaBytes, rl.rlim_cur / 2);
  return kStackQuotaBytes;
}

// Frames on the script's stack, counted up to one past the limit.
std::uint32_t script_frames(JSContext* cx) {
  JS::RootedObject frame(cx);
  if (!JS::CaptureCurrentStack(cx, &frame, JS::StackCapture(JS::MaxFrames(kRecursionLimit + kBaseFrames + 1)))) {
    JS_ClearPendingException(cx);
    return 0;
  }
  std::uint32_t n = 0;
  JS::RootedObject parent(cx);
  while (frame) {
    ++n;
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent, JS::SavedFrameSelfHosted::Include) !=
        JS::SavedFrameResult::Ok)
      break;
    frame = parent;
  }
  return n;
}

// Runs at every loop head and call, because it asks for the next interrupt each time. Counting gives
// the loop limit. The depth is measured when the native stack is deeper than at the last measure, so
// that a loop at one depth costs little and a recursion is measured at each new level; and every
// kRemeasureEvery checks, which moves that mark back up after a deep call has returned (frames of
// another size could otherwise grow past the limit above the old mark).
constexpr std::uint64_t kRemeasureEvery = 64;

bool on_interrupt(JSContext* cx) {
  Budget& b = g_budget;
  JS_RequestInterruptCallback(cx);
  if (b.in_depth_check) return true;
  if (b.counting && ++b.checks > kLoopLimit) {
    b.exceeded = true;
    return false;
  }
  const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (sp < b.deepest_sp || (b.counting && b.checks % kRemeasureEvery == 0)) {
    b.deepest_sp = sp;
    b.in_depth_check = true;
    const std::uint32_t frames = script_frames(cx);
    b.in_depth_check = false;
    if (frames > kRecursionLimit + kBaseFrames) {
      b.exceeded = true;
      return false;
    }
  }
  return true;
}

// Whether the failed evaluation was stopped by a limit rather than by the script's own error.
bool stopped_by_limit(JSContext* cx) {
  if (g_budget.exceeded) return true;
  // Ending without an exception is what the engine's own stops do.
  if (!JS_IsExceptionPending(cx)) return true;
  if (JS_IsThrowingOutOfMemory(cx)) return true;
  JS::RootedValue exception(cx);
  if (!JS_GetPendingException(cx, &exception)) return true;
  JS_ClearPendingException(cx);
  if (!exception.isObject()) return false;
  JS::RootedObject object(cx, &exception.toObject());
  const JSErrorReport* report = JS_ErrorFromException(cx, object);
  return report && (report->errorNumber == JSMSG_OVER_RECURSED || report->errorNumber == JSMSG_ALLOC_OVERFLOW);
}

// The JSON text as the engine writes it, kept up to a length.
struct JsonText {
  std::size_t max_units;
  std::u16string units;
  bool too_long = false;

  static bool append(const char16_t* buf, std::uint32_t len, void* data) {
    auto* self = static_cast<JsonText*>(data);
    if (self->too_long || self->units.size() + len > self->max_units) {
      self->too_long = true;
      self->units.clear();
    } else {
      self->units.append(buf, len);
    }
    return true;
  }
};

// UTF-16 to UTF-8; a lone surrogate (which the engine's JSON writer escapes anyway) becomes U+FFFD.
std::string to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() + units.size() / 4);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

JSContext* new_context() {
  static const bool initialized = JS_Init();  // once per process
  if (!initialized) return nullptr;
  JSContext* cx = JS_NewContext(kGcHeapMaxBytes);
  if (!cx) return nullptr;
  JS::ContextOptionsRef(cx).setWasm(false);
  JS_SetNativeStackQuota(cx, stack_quota());
  // Promise jobs are queued and never run: the script's value is what main returns at once.
  if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) return nullptr;
  return cx;
}

}  // namespace

std::expected<std::string, JsFailure> evaluate_to_json(std::string_view source, std::size_t max_units,
                                                       std::size_t max_bytes) {
  JSContext* cx = new_context();
  if (!cx) return std::unexpected(JsFailure::Engine);
  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return std::unexpected(JsFailure::Engine);
  JSAutoRealm realm(cx, global);

  g_budget = Budget{};
  if (!JS_AddInterruptCallback(cx, on_interrupt)) return std::unexpected(JsFailure::Engine);
  JS_RequestInterruptCallback(cx);

  JS::CompileOptions compile(cx);
  compile.setFileAndLine("override.js", 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  JS::RootedValue value(cx);
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, compile, text, &value)) {
    return std::unexpected(stopped_by_limit(cx) ? JsFailure::Budget : JsFailure::Runtime);
  }

  g_budget.counting = false;
  JsonText json{.max_units = max_units, .units = {}};
  if (!JS_Stringify(cx, &value, nullptr, JS::UndefinedHandleValue, JsonText::append, &json))
    return std::unexpected(stopped_by_limit(cx) ? JsFailure::Budget : JsFailure::Runtime);
  if (json.too_long) return std::unexpected(JsFailure::Budget);
  if (json.units.empty()) return std::unexpected(JsFailure::NoJson);
  std::string utf8 = to_utf8(json.units);
  if (utf8.size() > max_bytes) return std::unexpected(JsFailure::Budget);
  return utf8;
}

}  // namespace velmoran::app::script_worker
