/*
 * Starts a private dbus-daemon for one test: it writes a bus configuration into the given folder,
 * spawns the daemon with that file, and reads the address the daemon prints through a pipe. If no
 * address arrives, the daemon is ended at once and ok() stays false. end() and the destructor both
 * end the process and set the id to -1, so ending a second time does nothing more.
 */
#include "session_bus.h"

#include <signal.h>
#include <unistd.h>

#include "spawn_process.h"
#include "test_files.h"

namespace vornell::testing {

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
  // No service folders: a name nobody owns stays unowned instead of starting
  // a desktop service that would outlive the test.
  const auto config = folder / "session-bus.conf";
  // The listen element puts the socket in folder itself. The policy lets any client own any name
  // and send to any destination.
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" + folder.string() + "</listen>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  int fds[2];
  // A failed pipe leaves pid_ at -1 and address_ empty, so ok() is false.
  if (pipe(fds) != 0) return;
  SpawnOptions options;
  options.parent_death_signal = SIGTERM;
  options.close_inherited_fds = true;
  // The write end is the only descriptor above 2 left open in the child, and --print-address names
  // its number, so the daemon writes its address there.
  options.kept_fd = fds[1];
  pid_ = spawn_process({"dbus-daemon", "--nofork", "--config-file=" + config.string(),
                        "--print-address=" + std::to_string(fds[1])},
                       options);
  // Closing the parent's copy lets read return 0 once the daemon's copy closes, for example when
  // it dies before printing, instead of blocking for ever.
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  close(fds[0]);
  // An empty address means the daemon never came up. end_process ignores the -1 that a failed fork
  // gives.
  if (address_.empty()) {
    end_process(pid_);
    pid_ = -1;
  }
}

PrivateSessionBus::~PrivateSessionBus() { end(); }

void PrivateSessionBus::end() {
  end_process(pid_);
  pid_ = -1;
}

}  // namespace vornell::testing
