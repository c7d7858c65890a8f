#include "core/store/store_commit.h"

#include <fmt/core.h>

#include "core/fs/file_ops.h"

namespace velmoran::core {
namespace {

struct Texts {
  const char* head;
  const char* rollback_failed;
  const char* disk_unreadable;
  const char* disk_unparseable;
};

constexpr Texts kEnglish{
    "Save failed: {}",
    "; rollback write could not be verified: {}",
    "; could not verify on-disk state, reload to confirm",
    "; on-disk configuration is unreadable, reload to confirm state",
};
constexpr Texts kChinese{
    "保存失败：{}",
    "；恢复写入未能确认完成：{}",
    "；无法核实磁盘状态，请重新加载后确认",
    "；磁盘配置无法解析，请重新加载后确认状态",
};

}  // namespace

std::expected<void, std::string> commit_store_with_rollback(Store& live, const StoreChange& change, bool english) {
  const Texts& t = english ? kEnglish : kChinese;
  Store working{live.path, clone_store_schema(live.schema), std::nullopt};
  if (auto applied = change(working.schema); !applied) return std::unexpected(std::move(applied.error()));

  auto saved = save_store(working);
  if (saved) {
    live.schema = std::move(working.schema);
    return {};
  }

  // The bytes the failed save meant to write.
  auto new_bytes = serialize_store_document(working.schema);
  if (!new_bytes) return std::unexpected(new_bytes.error().to_string());
  std::string message = fmt::format(fmt::runtime(t.head), saved.error().to_string());

  // The new file is in place when only the steps after its rename failed: put the previous back.
  auto disk = fs::read_file(live.path);
  if (disk && *disk == *new_bytes) {
    auto previous = serialize_store_document(live.schema);
    if (!previous) return std::unexpected(previous.error().to_string());
    if (auto rolled_back = fs::write_file_atomic(live.path, *previous); !rolled_back) {
      message += fmt::format(fmt::runtime(t.rollback_failed), rolled_back.error().to_string());
    }
  }

  // Whatever readable document the disk now holds becomes the live one.
  auto verify = fs::read_file(live.path);
  if (!verify) {
    if (verify.error().kind != IoErrorKind::NotFound) message += t.disk_unreadable;
  } else if (auto parsed = parse_store_json(*verify); !parsed) {
    message += t.disk_unparseable;
  } else {
    live.schema = std::move(*parsed);
  }
  return std::unexpected(std::move(message));
}

}  // namespace velmoran::core
