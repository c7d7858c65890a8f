/*
 * Looks up named switches and turns their text into a flag, a number, a list test or a replacement
 * text. Each typed reader goes through value(), which takes the environment first and then lets
 * the control file override it. Nothing is cached, so two calls in a row may see different values.
 */
#include "standins/engine/faults.h"

#include <cstdlib>
#include <fstream>

namespace velmoran::standin {

namespace {

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A name such as slow-start is looked up as STANDIN_SLOW_START in the environment; in the control
// file it stays slow-start.
std::string env_name(const std::string& name) {
  std::string out = "STANDIN_";
  for (char c : name) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> Faults::value(const std::string& name) const {
  std::optional<std::string> found;
  if (const char* v = std::getenv(env_name(name).c_str()); v != nullptr && *v != '\0') found = v;
  if (!home_.empty()) {
    std::ifstream in(home_ / "standin-faults");
    std::string line;
    while (std::getline(in, line)) {
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (trim(line.substr(0, eq)) == name) {
        std::string v = trim(line.substr(eq + 1));
        // An empty value in the file clears the switch even if the environment sets it, and the
        // last line for a name wins.
        found = v.empty() ? std::nullopt : std::optional<std::string>(v);
      }
    }
  }
  return found;
}

bool Faults::flag(const std::string& name) const {
  const auto v = value(name);
  return v && *v != "0" && *v != "false";
}

long Faults::number(const std::string& name, long fallback) const {
  const auto v = value(name);
  if (!v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  // The whole text must be a number: 15ms gives the fallback, not 15.
  return end != v->c_str() && *end == '\0' ? n : fallback;
}

bool Faults::lists(const std::string& name, const std::string& item) const {
  const auto v = value(name);
  if (!v) return false;
  if (*v == "*") return true;
  std::size_t start = 0;
  while (start <= v->size()) {
    auto comma = v->find(',', start);
    if (comma == std::string::npos) comma = v->size();
    if (trim(v->substr(start, comma - start)) == item) return true;
    start = comma + 1;
  }
  return false;
}

std::optional<std::string> Faults::text(const std::string& name, const std::string& default_text) const {
  const auto v = value(name);
  if (!v || *v == "0" || *v == "false") return std::nullopt;
  if (*v == "1" || *v == "true") return default_text;
  return v;
}

}  // namespace velmoran::standin
