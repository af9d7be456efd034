// The update state records kept in the Supervisor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornell {

struct UpdateStatus {
  std::string status = "idle";
  std::optional<std::string> error;  // present only with "error"

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct UpdateProgress {
  std::string phase;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t percent = 0;

  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

struct ReleaseInfo {
  std::string version;
  std::string notes;

  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

}  // namespace vornell
