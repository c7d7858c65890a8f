#include "app/profiles/scheduler.h"

namespace velmoran::app::profiles {

void subscription_scheduler(std::stop_token) {}

}  // namespace velmoran::app::profiles
