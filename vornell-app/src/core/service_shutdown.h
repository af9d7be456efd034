// Ending the Python stack before the program exits.
#pragma once

#include "core/supervisor.h"

namespace vornell {

// Runs "stack.py stop" for at most sup.config.stop_timeout, then kills it;
// kills the dashboard and waits for it; closes the job, which ends every
// process left in it, then waits briefly for settings saves still under way
// on other threads. Only the first call does anything (later ones, from any
// thread, return at once). Reports nothing. Blocks for about the stop
// time-out at most, plus the dashboard's end. Any thread.
void stop_services(Supervisor& sup);

}  // namespace vornell
