#include "update/update_check.h"

namespace vornell {

// Not built yet: checks do nothing.
void check_for_updates(const SupervisorPtr&, bool) {}
void auto_check_thread(SupervisorPtr) {}

}  // namespace vornell
