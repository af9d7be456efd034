// The update state records kept in the Supervisor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornell {

// The update status words; update_status_text gives each one's text where the
// state is written out.
enum class UpdateStatusWord { idle, checking, available, downloading, staging, ready, installing, error };

std::string_view update_status_text(UpdateStatusWord word);

struct UpdateStatus {
  UpdateStatusWord status = UpdateStatusWord::idle;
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
