#include "update/install_request.h"

namespace vornell {

// Not built yet: install requests do nothing.
void request_install(const SupervisorPtr&) {}

}  // namespace vornell
