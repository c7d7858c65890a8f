#pragma once

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velmoran::app {

using core::text::is_valid_utf8;
using core::text::parse_plus_decimal;

}  // namespace velmoran::app
