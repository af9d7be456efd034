#include "update/pruning.h"

namespace vornell {

// Not built yet: nothing is pruned.
void prune_thread(SupervisorPtr) {}

}  // namespace vornell
