/*
 * Keeps one flag per thread, false until set; setter and scope both swap in the new value and keep
 * the old one, so nested scopes unwind correctly.
 */
#include "app/platform/tasks/user_action.h"

#include <utility>

namespace velmoran::platform {

namespace {
thread_local bool t_serves_user_action = false;
}  // namespace

bool serves_user_action() { return t_serves_user_action; }
bool set_serves_user_action(bool serves) { return std::exchange(t_serves_user_action, serves); }

UserActionScope::UserActionScope(bool serves) : previous_(std::exchange(t_serves_user_action, serves)) {}
UserActionScope::~UserActionScope() { t_serves_user_action = previous_; }

}  // namespace velmoran::platform
