// The status-menu helper's module: the one entry point through which the helper mode reaches the
// status item (see app/platform/shell/desktop_backend.h). Only this symbol is looked up.
#include "app/platform/shell/desktop_backend.h"
#include "app/platform/shell/gtk/status_item/status_item.h"

extern "C" __attribute__((visibility("default"))) const velmoran::platform::StatusItemBackend*
velmoran_status_item_backend() {
  static const velmoran::platform::StatusItemBackend backend{
      .make_status_item_process = &velmoran::platform::make_desktop_status_item_process,
  };
  return &backend;
}
