// A private D-Bus session bus for tests: nothing else talks on it, and no
// service is started on demand.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vornell::testing {

// dbus-daemon listening in folder (which holds its configuration and socket);
// ends when this object goes or the thread that made it ends.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& folder);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  bool ok() const { return pid_ > 0 && !address_.empty(); }
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // Ends the bus now, as a crash or a logout would.
  void end();

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace vornell::testing
