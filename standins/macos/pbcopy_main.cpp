// Stands in for pbcopy: standard input becomes the clipboard, kept as {"clipboard": "…"} in
// pbcopy.state.json; nothing is printed. Every call is recorded in pbcopy.calls; pbcopy.control.json
// makes it fail or hang.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

namespace st = velmoran::standins;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call("pbcopy", args);
  if (auto status = st::apply_control("pbcopy", args)) return *status;
  // Only the plain-text form is modelled: -pboard and -Prefer are not.
  if (!args.empty()) {
    std::fputs("usage: pbcopy [-help] [-pboard {general | ruler | find | font}] [-Prefer {txt | rtf | ps}]\n", stderr);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  st::write_state("pbcopy",
                  nlohmann::json{{"clipboard", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}
