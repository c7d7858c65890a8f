#pragma once
// The subscription auto-update scheduler as far as the application shell needs it today: the
// thread body that setup starts. A stand-in: it updates nothing; the profiles subsystem replaces
// this file.
#include "app/platform/shell/shell.h"

namespace velmoran::app::profiles {

void subscription_scheduler(platform::Shell& app);

}  // namespace velmoran::app::profiles
