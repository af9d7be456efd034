// A second local user of the machine, made for one test and removed after
// it: for faults that only show between two users. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vornell::testing {

class LocalUser {
 public:
  // A new user with a group of its own and no home folder; ok() tells
  // whether it could be made.
  LocalUser();
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool ok() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

  // argv run as this user (through setpriv, with no groups of ours).
  std::vector<std::string> command(std::vector<std::string> argv) const;

  // Whether this user can open path for reading, or, for a folder, list it.
  // Asked of a child process that has become the user.
  bool can_read(const std::filesystem::path& path) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Whether every folder from the root down to folder lets others enter it.
bool others_may_enter(const std::filesystem::path& folder);

}  // namespace vornell::testing
