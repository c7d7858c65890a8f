/*
 * Turns the current toasts into system notifications without making the caller wait for the
 * notification service. `step` compares the toasts with those last announced and, when they
 * differ, leaves one request for the worker thread, which posts it with the mutex released and
 * stores the answer. A later `step` takes that answer in, and it either records the toasts as
 * announced or lengthens the wait before the next try.
 */
#include "app/notifications/native.h"

#include <algorithm>

#include "app/notifications/texts.h"

namespace velmoran::app::notifications {

using core::notices::Notice;
using core::notices::NoticeKind;

void deliver_native_notification(NativePoster& poster, const std::string& title, const std::string& body) {
  (void)poster.post(NativeNotification{title, body, std::nullopt});
}

NativeNotification system_notification_for(const std::vector<Notice>& active, core::Language language) {
  NativeNotification n;
  n.title = std::string(texts::system_notification_title.in(language));
  n.body = std::string(texts::system_notification_body.in(language));
  if (std::any_of(active.begin(), active.end(), [](const Notice& a) { return a.kind == NoticeKind::Error; }))
    n.sound = kDefaultSoundName;
  return n;
}

NativeNotifier::NativeNotifier(std::shared_ptr<NativePoster> poster)
    : poster_(std::move(poster)), worker_([this](std::stop_token stop) { work(stop); }) {}

// No join is written here: `worker_` is the last member, so it is destroyed, and thereby joined,
// while the mutex and condition it uses still exist.
NativeNotifier::~NativeNotifier() {
  worker_.request_stop();
  wake_.notify_all();
}

std::optional<NativeNotifier::Signature> NativeNotifier::last_signature() {
  std::lock_guard lock(mu_);
  return last_;
}

bool NativeNotifier::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return wake_.wait_for(lock, limit, [this] { return !pending_; });
}

void NativeNotifier::work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns false only when a stop was asked for and no request is left, so a request
  // already handed over is still posted.
  while (wake_.wait(lock, stop, [this] { return request_.has_value(); })) {
    Request request = std::move(*request_);
    request_.reset();
    lock.unlock();
    auto posted = poster_ ? poster_->post(request.notification)
                          : std::expected<void, std::string>(std::unexpect, "no notification service");
    lock.lock();
    answer_ = Answer{posted.has_value(), std::move(request.signature), request.generation};
    pending_ = false;
    // The worker and `wait_idle` sleep on the same condition, so all sleepers are woken.
    wake_.notify_all();
  }
}

void NativeNotifier::apply_answer(std::chrono::nanoseconds now) {
  if (!answer_) return;
  Answer answer = std::move(*answer_);
  answer_.reset();
  if (!answer.accepted) {
    // Repeated refusals wait 1, 2, 4, 8, 16, 32 and then 60 s, since 64 exceeds the limit.
    wait_ = wait_.count() == 0 ? std::chrono::nanoseconds(kRefusalFirstWait)
                               : std::min<std::chrono::nanoseconds>(wait_ * 2, kRefusalLongestWait);
    retry_at_ = now + wait_;
    return;
  }
  wait_ = std::chrono::nanoseconds{0};
  // Toasts that all went while the notification was on its way are not remembered as announced.
  if (answer.generation == generation_) last_ = std::move(answer.signature);
}

NativeStep NativeNotifier::step(const std::vector<Notice>& active, const std::function<core::Language()>& language,
                                std::chrono::nanoseconds now) {
  Signature signature;
  for (const Notice& n : active) signature.emplace(n.id, n.revision_stamp);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    apply_answer(now);
    if (active.empty()) {
      last_.reset();
      // An answer still under way carries the old number, so it can no longer set `last_`, and the
      // same toasts are announced again if they return.
      ++generation_;
      return NativeStep::Quiet;
    }
    if (last_ == signature) return NativeStep::Quiet;
    // One notification at a time: the next is decided once the service answered this one.
    if (pending_) return NativeStep::Awaiting;
    // A service that refused a moment ago is given time before it is asked again; the overlay
    // window shows the toasts meanwhile.
    if (wait_.count() > 0 && now < retry_at_) return NativeStep::Refused;
    // Set before the lock is released, so a second `step` cannot start another request while this
    // one is being built.
    pending_ = true;
    generation = generation_;
  }
  // The language is read with no lock of ours held.
  NativeNotification notification = system_notification_for(active, language());
  {
    std::lock_guard lock(mu_);
    request_ = Request{std::move(notification), std::move(signature), generation};
  }
  wake_.notify_all();
  return NativeStep::Awaiting;
}

}  // namespace velmoran::app::notifications
