// fork() with every signal blocked across it.
//
// A handler of ours, or of a library's, run in the child before it has
// reset them would act on a copy of our state: a child must see no signal
// until it has set up its own mask (or exec has reset the handlers).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vornell::platform {

// Runs child_main in a new child process with every signal blocked; it must
// use async-signal-safe calls only and never return. Returns the child's pid,
// or -1 with errno set. The caller's signal mask is as it was on return.
template <class ChildMain>
pid_t fork_with_signals_blocked(ChildMain&& child_main) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) child_main();
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = fork_errno;
  return pid;
}

}  // namespace vornell::platform
