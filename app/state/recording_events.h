/*
 * Appends what callers send through Events to in-memory lists and hands tests copies of them, one
 * mutex covering both sides. Nothing is ever cleared, so contents and counts run from
 * construction.
 */
#pragma once
// Events for tests: every emit, notice and status-menu rebuild is kept, from any thread.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/state/events.h"

namespace velmoran::app::state {

class RecordingEvents final : public Events {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mu_);
    // Stored as an owned string, because the view may outlive its characters once the call
    // returns.
    emitted_.emplace_back(std::string(event), payload_json);
  }
  void publish(core::notices::Notice notice) override {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(notice));
  }
  void refresh_status_menu() override {
    std::lock_guard lock(mu_);
    ++refreshes_;
  }

  // Returned by value: a reference would escape the lock and race with a later append.
  std::vector<std::pair<std::string, std::string>> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::vector<core::notices::Notice> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  int status_menu_refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::vector<core::notices::Notice> notices_;
  int refreshes_ = 0;
};

}  // namespace velmoran::app::state
