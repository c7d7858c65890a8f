#pragma once
// The parent's side of a script run: the worker process is started, fed its request, watched under
// the caller's deadline and the output limit, and killed when a limit is hit.
#include <filesystem>

#include "core/render/override.h"

namespace velmoran::app::script_worker {

class WorkerProcessRunner final : public core::render::ScriptRunner {
 public:
  // The executable to start with --script-worker; empty: this process's own executable.
  explicit WorkerProcessRunner(std::filesystem::path executable = {});

  [[nodiscard]] std::expected<std::string, core::render::ScriptError> run(
      std::string_view script, std::string_view config, core::render::Deadline kill_at) const override;

 private:
  std::filesystem::path executable_;
};

}  // namespace velmoran::app::script_worker
