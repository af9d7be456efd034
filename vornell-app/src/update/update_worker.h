// Starting an update check or install on its own thread, holding the admission.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/supervisor.h"
#include "support/result.h"

namespace vornell {

// Starts body on a detached thread and hands it the ticket, which it gives
// back when it ends, also by an exception. When no thread starts, the ticket
// stays with the caller and body never runs.
[[nodiscard]] Status start_update_worker(UpdateWorkerTicket& ticket, std::function<void(UpdateWorkerTicket)> body);

// Shows the failure (show_update_failure), then gives the admission back:
// in that order, so that a check or install started next never has its own
// state overwritten by this one's failure.
void fail_update_work(Supervisor& sup, UpdateWorkerTicket ticket, std::string error, std::string_view label);

}  // namespace vornell
