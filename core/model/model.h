#pragma once
// Every member record of the store document.
#include "core/model/dns.h"
#include "core/model/override_def.h"
#include "core/model/profile.h"
#include "core/model/routing.h"
#include "core/model/settings.h"
