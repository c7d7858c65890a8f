#include "core/store/store_commit.h"

#include <vector>

#include "core/fs/file_ops.h"
#include "core/store/texts.h"

namespace velmoran::core {

[[nodiscard]] Result<> commit_store_with_rollback(Store& live, const StoreChange& change) {
  Store working{live.path, clone_store_schema(live.schema), std::nullopt};
  if (auto applied = change(working.schema); !applied) return std::unexpected(std::move(applied.error()));
  // A change that leaves the document as it is writes nothing: no file, no snapshot.
  if (working.schema == live.schema) return {};

  auto saved = save_store(working);
  // What this save moved out of the snapshot folder's place, whether the save went on to succeed.
  if (working.moved_snapshot_entry) live.moved_snapshot_entry = std::move(working.moved_snapshot_entry);
  if (saved) {
    live.schema = std::move(working.schema);
    return {};
  }

  // The bytes the failed save meant to write. A document that cannot be serialised still keeps the
  // failure's context, and the disk is still read back below.
  std::vector<Message> pieces{texts::save_failed(saved.error().message())};
  auto new_bytes = serialize_store_document(working.schema);

  // The new file is in place when only the steps after its rename failed: put the previous back.
  auto disk = fs::read_file(live.path);
  if (new_bytes && disk && *disk == *new_bytes) {
    auto previous = serialize_store_document(live.schema);
    if (!previous) {
      pieces.push_back(texts::rollback_unverified(previous.error().to_string()));
    } else if (auto rolled_back = fs::write_file_atomic(live.path, *previous); !rolled_back) {
      pieces.push_back(texts::rollback_unverified(rolled_back.error().to_string()));
    }
  }

  // Whatever readable document the disk now holds becomes the live one.
  auto verify = fs::read_file(live.path);
  if (!verify) {
    if (verify.error().kind != IoErrorKind::NotFound) pieces.push_back(texts::disk_unverifiable());
  } else if (auto parsed = parse_store_json(*verify); !parsed) {
    pieces.push_back(texts::disk_unparseable());
  } else {
    live.schema = std::move(*parsed);
  }
  return std::unexpected(Message::list(std::move(pieces), kNoSeparator));
}

}  // namespace velmoran::core
