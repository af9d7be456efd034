#include "update/updater_bridge.h"

namespace vornell {

// Not built yet: no bridge.
void start_update_bridge(const SupervisorPtr&) {}

}  // namespace vornell
