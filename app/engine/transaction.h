#pragma once
// The configuration-change transaction as far as other subsystems need it today: the refusal of
// every configuration change while the application prepares to exit. The engine supervisor builds
// the transaction itself here.
#include <string>

namespace velmoran::app::engine {

// "Application is preparing to exit; retry after canceling exit", in the message language.
std::string preparing_to_exit_text();

}  // namespace velmoran::app::engine
