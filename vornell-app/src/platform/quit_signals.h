// The signals by which a session's end or a terminal asks the program to quit
// (on Linux: SIGTERM, SIGINT and SIGHUP), held from the program's first lines.
//
// By default they end a program at once, which would leave the stack's stop
// command unrun. Held, a quit signal is only noted; the event loop takes the
// signals over once it runs, and takes up a request noted before that.
//
// Portable declarations; the body for each OS lives in platform/<os>/quit_signals.cpp.
#pragma once

namespace vornell::platform {

// From now on a quit signal is noted instead of ending the program. The first
// lines of main call it; the event loop calls it again when it gives the
// signals back, so that one arriving while the program exits changes nothing.
void hold_quit_signals();

// Whether a quit signal was noted since the last call; forgets it. Any thread.
bool take_held_quit_request();

}  // namespace vornell::platform
