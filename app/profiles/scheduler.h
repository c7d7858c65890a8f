#pragma once
// The subscription auto-update scheduler as far as the application shell needs it today: the
// thread body that setup starts. A stand-in: it updates nothing; the profiles subsystem replaces
// this file.
#include <stop_token>

namespace velmoran::app::profiles {

void subscription_scheduler(std::stop_token stop);

}  // namespace velmoran::app::profiles
