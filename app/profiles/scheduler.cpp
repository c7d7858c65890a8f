#include "app/profiles/scheduler.h"

namespace velmoran::app::profiles {

void subscription_scheduler(platform::Shell&) {}

}  // namespace velmoran::app::profiles
