// Single instance, GTK side: the name and the hand-over are the platform's
// (platform/single_instance_socket.h); here each hand-over is carried onto
// the main loop.
#include <thread>

#include "framework/gtk/gtk_backend.h"
#include "platform/single_instance_socket.h"

namespace vornell::framework {

InstanceLock claim_single_instance(const std::string& key) {
  const platform::InstanceNameClaim claimed = platform::claim_instance_name(key);
  switch (claimed.role) {
    case platform::InstanceRole::first:
      return {InstanceClaim::first, claimed.listen_handle};
    case platform::InstanceRole::handed_over:
      return {InstanceClaim::handed_over, platform::kNoSocket};
    case platform::InstanceRole::unavailable:
      break;
  }
  return {};
}

void serve_second_instances(platform::NativeSocket listen_handle,
                            std::function<void(std::vector<std::string>, std::string, std::string)> deliver) {
  // Its own thread: a slow or stalled start must not hold up the main loop
  // for the length of the bounded read.
  std::thread([listen_handle, deliver = std::move(deliver)] {
    for (;;) {
      platform::accept_hand_over(listen_handle, [&deliver](platform::InstanceHandOver hand_over) {
        run_on_main_loop([deliver, hand_over = std::move(hand_over)]() mutable {
          deliver(std::move(hand_over.args), std::move(hand_over.working_dir), std::move(hand_over.startup_id));
        });
      });
    }
  }).detach();
}

}  // namespace vornell::framework
