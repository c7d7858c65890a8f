#pragma once
// Fault switches of the stand-in engine. Tests set them in the environment (STANDIN_<NAME>, upper case)
// or in the control file `standin-faults` in the engine's home directory (mihomo `-d`, sing-box `-D`),
// one `name=value` per line. The file is read again at every decision, so a test may flip a switch
// while the engine runs; a value in the file wins over the environment.
#include <filesystem>
#include <optional>
#include <string>

namespace velmoran::standin {

class Faults {
 public:
  explicit Faults(std::filesystem::path home = {}) : home_(std::move(home)) {}
  void set_home(std::filesystem::path home) { home_ = std::move(home); }

  // Raw value of a switch, or none when it is unset or empty.
  std::optional<std::string> value(const std::string& name) const;
  bool flag(const std::string& name) const;
  long number(const std::string& name, long fallback) const;
  // True when the switch lists `item` (comma-separated names) or is "*".
  bool lists(const std::string& name, const std::string& item) const;
  // A text switch whose value "1"/"true" means the given default text.
  std::optional<std::string> text(const std::string& name, const std::string& default_text) const;

 private:
  std::filesystem::path home_;
};

}  // namespace velmoran::standin
