#pragma once
// Where the application is in its life: running, preparing to exit (a change is refused, the exit
// may still be cancelled) or with its exit approved; and the flags that shape an exit and a render.
#include <atomic>
#include <cstdint>

namespace velmoran::app::state {

enum class ExitPhase : std::uint8_t { Running = 0, Preparing = 1, Approved = 2 };

class AppPhase {
 public:
  ExitPhase exit_phase() const { return phase_.load(std::memory_order_acquire); }
  // True from the moment an exit begins until it is cancelled: no configuration change starts.
  bool preparing_to_exit() const { return exit_phase() != ExitPhase::Running; }
  // Running → preparing; false when an exit is under way already.
  bool begin_exit() {
    ExitPhase expected = ExitPhase::Running;
    return phase_.compare_exchange_strong(expected, ExitPhase::Preparing, std::memory_order_acq_rel);
  }
  void set_exit_phase(ExitPhase phase) { phase_.store(phase, std::memory_order_release); }
  void cancel_exit() { set_exit_phase(ExitPhase::Running); }

  // The next close of the last window keeps the application alive once (a light quit).
  void set_stay_alive_once(bool on) { stay_alive_once_.store(on, std::memory_order_release); }
  bool stay_alive_once() const { return stay_alive_once_.load(std::memory_order_acquire); }
  bool take_stay_alive_once() { return stay_alive_once_.exchange(false, std::memory_order_acq_rel); }

  // The exit hands the engine over to the updated application.
  void set_exit_for_update(bool on) { exit_for_update_.store(on, std::memory_order_release); }
  bool exit_for_update() const { return exit_for_update_.load(std::memory_order_acquire); }

  // Set after the engine failed to parse its configuration: renders for a start or a change leave
  // the overrides out until the overrides are applied again.
  bool safe_mode() const { return safe_mode_.load(std::memory_order_acquire); }
  void set_safe_mode(bool on) { safe_mode_.store(on, std::memory_order_release); }
  // Off → on; false when it was on already.
  bool begin_safe_mode() {
    bool off = false;
    return safe_mode_.compare_exchange_strong(off, true, std::memory_order_acq_rel);
  }

  // The cells themselves, for tests that set a phase directly and watch what the exit flow leaves.
  std::atomic<ExitPhase>& exit_phase_cell() { return phase_; }
  std::atomic<bool>& stay_alive_once_cell() { return stay_alive_once_; }
  std::atomic<bool>& exit_for_update_cell() { return exit_for_update_; }

 private:
  std::atomic<ExitPhase> phase_{ExitPhase::Running};
  std::atomic<bool> stay_alive_once_{false};
  std::atomic<bool> exit_for_update_{false};
  std::atomic<bool> safe_mode_{false};
};

}  // namespace velmoran::app::state
