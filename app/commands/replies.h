#pragma once
// The reply of an operation that answers nothing: null, or its failure. The failure is a message
// rendered where the reply leaves, or the words of an owner that answers text (the system's own).
#include <expected>

#include "app/ipc/command_table.h"

namespace velmoran::app::commands {

template <class Error>
[[nodiscard]] ipc::CommandResult reply_done(const std::expected<void, Error>& r) {
  return r ? ipc::reply_null() : ipc::reply_error(r.error());
}

}  // namespace velmoran::app::commands
