#include "app/script_worker/js/js_engine.h"

#include <signal.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/GCAPI.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/friend/ErrorMessages.h>

#include "core/text/utf8.h"

namespace velmoran::app::script_worker {

namespace {

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// The engine looks at the interrupt callback only when asked to. A timer asks every tick while the
// script runs; asking at every loop head instead would make the engine refuse regular expressions,
// which give up when an interrupt stays pending through their retries.
constexpr std::chrono::milliseconds kTick{100};

// What the interrupt callback and the timer share. The worker runs one context on its main thread.
std::atomic<JSContext*> g_cx{nullptr};
std::chrono::nanoseconds g_run_until{0};  // on the CPU clock of the script's thread
bool g_exceeded = false;

// CPU time spent by the calling thread: the budget counts the script's own work, not the time a
// loaded machine gives other processes (the parent's deadline bounds the wall-clock time).
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void on_tick(int) {
  // Only atomic stores inside the engine: safe in a signal handler.
  if (JSContext* cx = g_cx.load(std::memory_order_relaxed)) JS_RequestInterruptCallbackCanWait(cx);
}

bool arm_ticks(bool on) {
  if (on) {
    struct sigaction sa{};
    sa.sa_handler = on_tick;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGALRM, &sa, nullptr) != 0) return false;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kTick).count();
  itimerval timer{};
  if (on) timer.it_interval = timer.it_value = {us / 1'000'000, static_cast<suseconds_t>(us % 1'000'000)};
  return ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

bool on_interrupt(JSContext*) {
  if (thread_cpu_time() < g_run_until) return true;
  g_exceeded = true;
  return false;  // ends the script without an exception it could catch
}

std::size_t stack_quota() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    return std::min<std::size_t>(kStackQuotaBytes, rl.rlim_cur / 2);
  return kStackQuotaBytes;
}

// What ended a failed evaluation: a limit of the run, or the script's own error with its words and
// line. The pending exception is taken and cleared.
JsError failure_of(JSContext* cx) {
  const JsError budget{JsFailure::Budget, {}, 0};
  if (g_exceeded) return budget;
  // Ending without an exception is what the engine's own stops do.
  if (!JS_IsExceptionPending(cx)) return budget;
  if (JS_IsThrowingOutOfMemory(cx)) return budget;
  JS::ExceptionStack thrown(cx);
  if (!JS::StealPendingExceptionStack(cx, &thrown)) return budget;
  if (thrown.exception().isObject()) {
    JS::RootedObject object(cx, &thrown.exception().toObject());
    const JSErrorReport* report = JS_ErrorFromException(cx, object);
    if (report && (report->errorNumber == JSMSG_OVER_RECURSED || report->errorNumber == JSMSG_ALLOC_OVERFLOW))
      return budget;
  }
  JsError runtime{JsFailure::Runtime, {}, 0};
  // No side effects: the words of an Error, or of a thrown primitive, are read without calling any
  // of the script's code (a toString of its own could loop where no budget watches any more).
  JS::ErrorReportBuilder words(cx);
  if (words.init(cx, thrown, JS::ErrorReportBuilder::NoSideEffects)) {
    if (const char* text = words.toStringResult().c_str()) runtime.message = text;
    if (const JSErrorReport* report = words.report()) {
      if (runtime.message.empty() && report->message()) runtime.message = report->message().c_str();
      runtime.line = report->lineno;
    }
  }
  JS_ClearPendingException(cx);
  return runtime;
}

// The JSON text as the engine writes it, turned into UTF-8 piece by piece (a surrogate pair split
// between two pieces is joined) and kept up to its limits.
struct JsonText {
  std::size_t max_units;
  std::size_t max_bytes;
  std::string utf8;
  std::size_t units = 0;
  char16_t pending_high = 0;  // a high surrogate that ended the last piece
  bool too_long = false;

  static bool append(const char16_t* buf, std::uint32_t len, void* data) {
    auto* self = static_cast<JsonText*>(data);
    if (self->too_long) return true;
    self->units += len;
    if (self->units > self->max_units) return self->stop();
    for (std::uint32_t i = 0; i < len; ++i) {
      char32_t cp = buf[i];
      if (cp < 0x80 && self->pending_high == 0) {
        // Most of a configuration is ASCII: a run of it goes over in one piece.
        std::uint32_t end = i + 1;
        while (end < len && buf[end] < 0x80) ++end;
        const std::size_t at = self->utf8.size();
        self->utf8.resize(at + (end - i));
        char* out = self->utf8.data() + at;
        for (std::uint32_t k = i; k < end; ++k) *out++ = static_cast<char>(buf[k]);
        i = end - 1;
        continue;
      }
      if (self->pending_high != 0) {
        const char16_t high = std::exchange(self->pending_high, 0);
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          core::text::append_utf8(self->utf8, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (cp - 0xDC00));
          continue;
        }
        core::text::append_utf8(self->utf8, 0xFFFD);
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        self->pending_high = static_cast<char16_t>(cp);
        continue;
      }
      // A lone low surrogate (which the engine's JSON writer escapes anyway) becomes U+FFFD.
      core::text::append_utf8(self->utf8, cp >= 0xDC00 && cp <= 0xDFFF ? 0xFFFD : cp);
    }
    if (self->utf8.size() > self->max_bytes) return self->stop();
    return true;
  }

  bool stop() {
    too_long = true;
    utf8 = std::string();
    return true;
  }

  void finish() {
    if (pending_high != 0) core::text::append_utf8(utf8, 0xFFFD);
    pending_high = 0;
    if (utf8.size() > max_bytes) stop();
  }
};

JSContext* new_context() {
  static const bool initialized = JS_Init();  // once per process
  if (!initialized) return nullptr;
  JSContext* cx = JS_NewContext(kGcHeapMaxBytes);
  if (!cx) return nullptr;
  JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, kGcNurseryMaxBytes);
  JS::ContextOptionsRef(cx).setWasm(false);
  JS_SetNativeStackQuota(cx, stack_quota());
  // Promise jobs are queued and never run: the script's value is what main returns at once.
  if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) return nullptr;
  return cx;
}

}  // namespace

[[nodiscard]] std::expected<std::string, JsError> evaluate_to_json(std::string_view source, std::size_t max_units,
                                                                   std::size_t max_bytes, std::size_t size_hint) {
  const auto fail = [](JsFailure kind) { return std::unexpected(JsError{kind, {}, 0}); };
  JSContext* cx = new_context();
  if (!cx) return fail(JsFailure::Engine);
  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return fail(JsFailure::Engine);
  JSAutoRealm realm(cx, global);

  g_cx = cx;
  g_exceeded = false;
  g_run_until = thread_cpu_time() + kRunBudget;
  if (!JS_AddInterruptCallback(cx, on_interrupt) || !arm_ticks(true)) return fail(JsFailure::Engine);

  JS::CompileOptions compile(cx);
  compile.setFileAndLine("override.js", 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  JS::RootedValue value(cx);
  const bool evaluated = text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
                         JS::Evaluate(cx, compile, text, &value);
  (void)arm_ticks(false);
  if (!evaluated) return std::unexpected(failure_of(cx));

  JsonText json{.max_units = max_units, .max_bytes = max_bytes, .utf8 = {}};
  json.utf8.reserve(std::min(size_hint, max_bytes));
  if (!JS_Stringify(cx, &value, nullptr, JS::UndefinedHandleValue, JsonText::append, &json))
    return std::unexpected(failure_of(cx));
  json.finish();
  if (json.too_long) return fail(JsFailure::Budget);
  if (json.units == 0) return fail(JsFailure::NoJson);
  return std::move(json.utf8);
}

}  // namespace velmoran::app::script_worker
