// The script module: the one entry point through which the worker mode reaches the JavaScript
// engine (see js_engine.h). Only this symbol is looked up.
#include "app/script_worker/js/js_engine.h"

extern "C" __attribute__((visibility("default"))) const velmoran::app::script_worker::ScriptEngine*
velmoran_script_engine() {
  static const velmoran::app::script_worker::ScriptEngine engine{
      .evaluate_to_json = &velmoran::app::script_worker::evaluate_to_json,
  };
  return &engine;
}
