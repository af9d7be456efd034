// The script put at the start of every document of window "main". On the
// dashboard's origin it installs window.pywebview.api and
// window.vornellUpdater, which reach the dashboard's /api/desktop/ routes
// with the UI token; on every other origin it does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornell {

// token must be the UI token (32 lowercase hex digits): it is placed inside
// a JavaScript string literal as it is.
std::string page_script(std::uint16_t dashboard_port, std::string_view ui_token);

}  // namespace vornell
