/*
 * Gathers the adapters into one object that the wiring creates in its constructor and keeps for
 * its whole life. Each is given the same wiring and looks up what it needs when asked, which is
 * why they can all be built long before the application state exists. The wiring then hands
 * references to these members to the subsystems, so a member must not be replaced or moved while
 * they run.
 */
#pragma once
// Every adapter of the composition root, one per file beside this one, held together by the wiring.
#include "app/wiring/window_adapter.h"
#include "app/wiring/notices_adapter.h"
#include "app/wiring/lightweight_adapter.h"
#include "app/wiring/run_events_adapter.h"
#include "app/wiring/exit_adapter.h"
#include "app/wiring/exit_process_adapter.h"
#include "app/wiring/recovery_adapter.h"
#include "app/wiring/update_adapter.h"
#include "app/wiring/activity_adapter.h"
#include "app/wiring/changes_adapter.h"
#include "app/wiring/renderer_adapter.h"
#include "app/wiring/engine_adapter.h"
#include "app/wiring/events_adapter.h"
#include "app/wiring/profiles_adapter.h"
#include "app/wiring/takeover_adapter.h"
#include "app/wiring/tun_adapter.h"
#include "app/wiring/settings_adapter.h"
#include "app/wiring/routing_adapter.h"
#include "app/wiring/link_adapter.h"
#include "app/wiring/guard_adapter.h"
#include "app/wiring/diagnose_adapter.h"
#include "app/wiring/workflow_adapter.h"
#include "app/wiring/tray_adapter.h"
#include "app/wiring/monitor_adapter.h"

namespace velmoran::app {

class Wiring::Adapters {
 public:
  // Runs while the wiring itself is still under construction, so the adapters' constructors must
  // do no more than keep the reference. Members are built in the order they are declared below,
  // whatever the order of this list.
  explicit Adapters(Wiring& w)
      : events(w),
        window(w),
        notices(w),
        lightweight(w),
        run_events(w),
        exit(w),
        exit_process(w),
        recovery(w),
        update(w),
        activity(w),
        changes(w, engine),
        renderer(w),
        engine(w),
        profiles(w),
        takeover(w),
        tun(w),
        settings(w),
        routing(w),
        link(w),
        guard(w),
        diagnose(w),
        workflow(w),
        tray(w),
        monitor(w) {}

  Wiring::EventsAdapter events;
  // The first one put to use: the main window takes it in the wiring's constructor, well before
  // any state is attached.
  Wiring::WindowAdapter window;
  Wiring::NoticesAdapter notices;
  Wiring::LightweightAdapter lightweight;
  Wiring::RunEventsAdapter run_events;
  Wiring::ExitAdapter exit;
  Wiring::ExitProcessAdapter exit_process;
  Wiring::RecoveryAdapter recovery;
  Wiring::UpdateAdapter update;
  Wiring::ActivityAdapter activity;
  Wiring::ChangesAdapter changes;
  Wiring::RendererAdapter renderer;
  // There must be just one, as it holds the download slot itself: the engine commands, the tun
  // context and `engine_host()` all share this object.
  Wiring::EngineAdapter engine;
  Wiring::ProfilesAdapter profiles;
  Wiring::TakeoverAdapter takeover;
  Wiring::TunAdapter tun;
  Wiring::SettingsAdapter settings;
  Wiring::RoutingAdapter routing;
  Wiring::LinkAdapter link;
  Wiring::GuardAdapter guard;
  Wiring::DiagnoseAdapter diagnose;
  Wiring::WorkflowAdapter workflow;
  Wiring::TrayAdapter tray;
  Wiring::MonitorAdapter monitor;
};

}  // namespace velmoran::app
