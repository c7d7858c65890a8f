#pragma once
// The one way a command changes the store document: change a copy, save it, and only then
// replace the live document. After a failed save the live document is made to match what the
// disk holds, and the message says what could not be verified.
#include <expected>
#include <functional>
#include <string>

#include "core/base/result.h"
#include "core/store/store_file.h"

namespace velmoran::core {

// The command's own edit of the working copy; it may refuse with its own message.
using StoreChange = std::function<Result<>(StoreSchema&)>;

// The caller holds the application state's store lock for the whole call. A change that leaves the
// document equal to the live one succeeds without writing. A failed save answers
// "Save failed: <error>" with at most two suffixes, as one message. When the save moved an entry out of
// the snapshot folder's place, `live.moved_snapshot_entry` names it.
[[nodiscard]] Result<> commit_store_with_rollback(Store& live, const StoreChange& change);

}  // namespace velmoran::core
