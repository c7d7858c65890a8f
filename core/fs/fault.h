#pragma once
// A test seam at the file layer. Tests run as root, where permission bits cannot make a write
// fail, so the file operations below consult this table before each system call. Nothing is
// armed in normal runs; the check is one relaxed atomic load.

#include <filesystem>
#include <optional>

namespace velmoran::core::fs {

enum class FsOp {
  CreateTemp,  // exclusive create of the temporary file (path: the target)
  Write,       // write(2) of file contents (path: the target)
  SyncFile,    // flush of the temporary file (path: the target)
  Rename,      // rename of the temporary file over the target (path: the target)
  OpenDir,     // open of the target's parent before its flush (path: the directory)
  SyncDir,     // flush of the target's parent (path: the directory)
  MakeDir,     // creation of a directory (path: the directory)
  Read,        // read of a whole file (path: the file)
  Remove,      // removal of a file (path: the file)
  Link,        // hard link of a file to a new name (path: the file linked)
};

struct FsFault {
  FsOp op{};
  int error{};                                  // errno the call reports
  std::optional<std::filesystem::path> path{};  // none: any path
  int skip = 0;                                 // matching calls to let through first
};

// Arms one fault; it fires once and is then gone. Several may be armed at a time.
void arm_fs_fault(FsFault fault);
void disarm_fs_faults();

// Used by the file layer: the errno to fail with, or 0.
int take_fs_fault(FsOp op, const std::filesystem::path& path);

// Arms faults for the lifetime of a scope and clears every armed fault when it ends.
class ScopedFsFaults {
 public:
  ScopedFsFaults() = default;
  ScopedFsFaults(const ScopedFsFaults&) = delete;
  ScopedFsFaults& operator=(const ScopedFsFaults&) = delete;
  ~ScopedFsFaults() { disarm_fs_faults(); }
  ScopedFsFaults& arm(FsFault fault) {
    arm_fs_fault(std::move(fault));
    return *this;
  }
};

}  // namespace velmoran::core::fs
