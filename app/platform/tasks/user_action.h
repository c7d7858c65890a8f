#pragma once
// Whether the calling thread serves the user's own action: a command of a page, a click in the status
// menu, the start-up or the quit the user asked for. Only such a thread may put a dialog in front of
// the user that asks for administrator rights. Every thread starts without it, so a background
// thread (the scheduler, the guard, the watchdog, a watch) can never raise one; the threads that
// serve the user turn it on for the scope of their work, and work handed to a pool by `run_and_wait`
// carries the caller's answer along.
namespace velmoran::platform {

bool serves_user_action();
// Sets the calling thread's answer; answers the previous one.
bool set_serves_user_action(bool serves);

// Sets the calling thread's answer for the scope and puts the previous one back at its end.
class UserActionScope {
 public:
  explicit UserActionScope(bool serves = true);
  ~UserActionScope();
  UserActionScope(const UserActionScope&) = delete;
  UserActionScope& operator=(const UserActionScope&) = delete;

 private:
  bool previous_;
};

}  // namespace velmoran::platform
