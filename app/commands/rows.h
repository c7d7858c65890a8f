/*
 * Shortens the argument types and command kinds so that a command and its arguments fit on one
 * table row. The family files bring the names in with `using namespace rows`.
 */
#pragma once
// Short names for the argument types and kinds of the family files' rows.
#include "app/ipc/command_table.h"

namespace velmoran::app::commands::rows {

inline constexpr auto S = ipc::ArgType::String;
inline constexpr auto B = ipc::ArgType::Boolean;
inline constexpr auto U16 = ipc::ArgType::U16;
inline constexpr auto U32 = ipc::ArgType::U32;
inline constexpr auto U64 = ipc::ArgType::U64;
inline constexpr auto N = ipc::ArgType::Number;
inline constexpr auto A = ipc::ArgType::Array;
inline constexpr auto AS = ipc::ArgType::StringArray;
inline constexpr auto O = ipc::ArgType::Object;
inline constexpr auto J = ipc::ArgType::Json;
inline constexpr auto Sy = ipc::CommandKind::Sync;
inline constexpr auto As = ipc::CommandKind::Async;
inline constexpr auto Bl = ipc::CommandKind::Blocking;
inline constexpr auto InOrder = ipc::CommandKind::InOrder;
// Stands third in an argument row, as in `{"id", S, opt}`; a row without it takes the default.
inline constexpr bool opt = false;

}  // namespace velmoran::app::commands::rows
