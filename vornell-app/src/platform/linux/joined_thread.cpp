/*
 * Runs a body on a new thread with a chosen stack size and waits for it to end, so the body
 * finishes before this returns.
 */
#include "platform/joined_thread.h"

#include <pthread.h>

namespace vornell::platform {
namespace {

void* run_body(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_joined_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error::from_errno(rc);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // Passing &body is sound because the join below waits before body leaves this frame.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_body, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error::from_errno(rc);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vornell::platform
