// The cgroup (v2) behind a job: made below the program's own cgroup, ended
// with cgroup.kill, then removed.
//
// Where a job cgroup can be made:
// - The program's cgroup is "/" (a container, or root on a host with its own
//   cgroup namespace): root may make one; anyone else may not.
// - A systemd desktop session: the program runs in a scope (app-*.scope or
//   vte-spawn-*.scope) below user@UID.service, which systemd delegates to the
//   user's own manager; that manager made the scope, so the user owns it and
//   may make a cgroup inside it and move the children there. A program left
//   in session-N.scope (a login over ssh, some display managers) sits in a
//   cgroup owned by root, and gets the process-group job instead.
// A cgroup that holds processes (ours) may still have a child cgroup: the
// rule against internal processes concerns only domain controllers handed
// down through cgroup.subtree_control, and the job enables none; cgroup.procs
// and cgroup.kill need no controller. A cgroup of ours with such controllers
// enabled could not hold us in the first place.
//
// The functions that end and remove a cgroup are async-signal-safe: the
// watchdog, a fork of a threaded program, calls them too.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "support/result.h"

namespace vornell::platform {

struct JobCgroup {
  std::string path;  // where it is, for people
  std::string name;  // its folder's name inside parent
  UniqueFd parent;   // the folder holding it
  UniqueFd folder;   // its own folder
  UniqueFd procs;    // its cgroup.procs, open for writing
};

// A new, empty cgroup with a name no other job uses, into which a process of
// ours has been moved once to show that moving works. Its name carries the
// owner (see JobOptions). Fails with the reason (no cgroup v2, no
// permission, ...).
[[nodiscard]] Result<JobCgroup> make_job_cgroup(const std::string& owner);

// Ends and removes every job cgroup of the owner that our user owns, in any
// cgroup v2 hierarchy we can see, other than own_folder. Returns how many.
int end_stale_cgroups(const std::string& owner, const std::string& own_folder);

// Removes those of the same cgroups that hold no process, without signalling
// or waiting. Returns how many.
int remove_empty_stale_job_cgroups(const std::string& owner, const std::string& own_folder);

// Moves a child of ours (with everything it starts later) into the cgroup.
[[nodiscard]] Status move_into_cgroup(const JobCgroup& cgroup, int pid);

// Whether pid is in the cgroup or in one below it. Not async-signal-safe.
[[nodiscard]] Result<bool> cgroup_holds(const JobCgroup& cgroup, int pid);

// Every process in the cgroup and below it. Not async-signal-safe.
[[nodiscard]] Result<std::vector<int>> cgroup_members(const JobCgroup& cgroup);

// SIGKILL to every process in the cgroup and below. Through cgroup.kill,
// else (kernels before 5.14) freezing the cgroup and killing every member
// listed in cgroup.procs until none is left.
void kill_cgroup_members(int folder_fd);

// Waits until no live process is left in the cgroup, at most timeout_ms.
// False only when that time ran out.
bool wait_until_cgroup_empty(int folder_fd, int timeout_ms);

// Removes the emptied cgroup's folder.
bool remove_cgroup(int parent_fd, const char* name);

}  // namespace vornell::platform
