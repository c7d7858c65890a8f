#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Network guard and diagnosis.
ipc::CommandFamily diagnostics_commands() {
  return {{
              {"run_diagnosis", As, {{"runId", S}}},
              {"open_diagnosis_guide", As, {{"url", S}}},
              {"diagnose_dns", As, {{"domain", S}, {"recordType", S}}},
              {"sysproxy_fault_evidence", As, {}},
              {"diag_log", As, {{"line", S}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
