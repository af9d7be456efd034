// One running instance per user and key: the first start claims a name that
// only it can hold; a later start hands its arguments and working folder to
// the holder and ends. Delivering a hand-over to the program is the caller's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/native_handles.h"

namespace vornell::platform {

enum class InstanceRole {
  first,        // we hold the name; listen_handle accepts hand-overs
  handed_over,  // another instance has (or keeps) this start's work
  unavailable,  // neither: run on without single-instance handling
};

struct InstanceNameClaim {
  InstanceRole role = InstanceRole::unavailable;
  // The caller's to keep for as long as it serves hand-overs; none unless first.
  NativeSocket listen_handle = kNoSocket;
};

// Either claims the name for key or connects to its holder and hands over
// this process's arguments and working folder.
InstanceNameClaim claim_instance_name(const std::string& key);

struct InstanceHandOver {
  std::vector<std::string> args;  // without the program name
  std::string working_dir;
  // The second start's launch token (XDG_ACTIVATION_TOKEN, else
  // DESKTOP_STARTUP_ID): without it a desktop may refuse to raise our window
  // for a start that happened elsewhere. Empty when it had none.
  std::string startup_id;
};

// Waits for the next start to connect, reads and acknowledges its hand-over
// within a bounded time and size, and gives it to deliver before the
// connection closes, so a start that has ended has been delivered. False,
// with nothing delivered, when the peer was not ours or its message was cut
// short or malformed.
bool accept_hand_over(NativeSocket listen_handle, const std::function<void(InstanceHandOver)>& deliver);

}  // namespace vornell::platform
