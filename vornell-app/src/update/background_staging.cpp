#include "update/background_staging.h"

namespace vornell {

// Not built yet: a staged release is never prepared.
void stage_update(const SupervisorPtr&, const UpdateManifest&) {}

}  // namespace vornell
