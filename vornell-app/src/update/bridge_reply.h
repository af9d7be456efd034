// The bridge's replies: a fixed head and a small JSON body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornell {

// One whole reply. Clients (the dashboard) read these bytes exactly: keep the
// header order and CR LF line ends.
std::string format_json_response(std::uint16_t status, std::string_view reason, std::string_view body);

// The body used in place of a state document that could not be written.
std::string_view fallback_json_body();

}  // namespace vornell
