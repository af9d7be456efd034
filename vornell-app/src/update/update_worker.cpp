#include "update/update_worker.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>

#include "platform/thread.h"
#include "update/update_state.h"

namespace vornell {

Status start_update_worker(UpdateWorkerTicket& ticket, std::function<void(UpdateWorkerTicket)> body) {
  // A std::function must be copyable, so the ticket travels in a shared box;
  // the caller keeps a share to take it back when the thread does not start.
  auto box = std::make_shared<std::optional<UpdateWorkerTicket>>(std::move(ticket));
  Status started = platform::start_detached_thread({}, [box, body = std::move(body)] {
    UpdateWorkerTicket held = std::move(**box);
    box->reset();
    // A free admission tells everyone the work is over, and a program may end
    // at once; OpenSSL's per-thread state (error queue, random generators),
    // otherwise freed only as this thread ends, must be gone by then.
    held.run_before_release([] { OPENSSL_thread_stop(); });
    body(std::move(held));
  });
  if (!started) ticket = std::move(**box);
  return started;
}

void fail_update_work(Supervisor& sup, UpdateWorkerTicket ticket, std::string error, std::string_view label) {
  show_update_failure(sup, std::move(error), label);
  static_cast<void>(ticket);  // given back on return
}

}  // namespace vornell
