// The record a process-group job of an owner keeps while it is open: a file
// named by the job's tag, in a folder private to the user, holding which
// process made the job.
//
// A cgroup job needs none: its cgroup outlives an owner that died with its
// watchdog, and is the record. A process-group job leaves nothing of the kind
// but its tagged processes, and a tag alone cannot tell a job left behind
// from one closed in order (after which a program that copied the
// environment may carry the tag). The record can: closing the job, or its
// watchdog ending the job, removes it; a record whose maker has ended was
// left behind.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "support/result.h"

namespace vornell::platform {

// The folder of the user's job records, made when missing: vornell-jobs in
// $XDG_RUNTIME_DIR where that is the user's, else /tmp/vornell-jobs-<uid>.
// Fails when it cannot be made, or is not the user's alone.
[[nodiscard]] Result<UniqueFd> open_job_record_folder();

// Writes the record of the job tagged `tag`, made by this process.
[[nodiscard]] Status write_job_record(int folder_fd, const std::string& tag);

// Removes a job's record. Async-signal-safe: the watchdog calls it.
void remove_job_record(int folder_fd, const char* tag);

// The tags of the owner's records, other than own_tag, whose maker has ended.
std::vector<std::string> abandoned_job_records(int folder_fd, const std::string& owner, const std::string& own_tag);

}  // namespace vornell::platform
