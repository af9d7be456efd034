// Asking a Wayland compositor for an activation token, as a launcher does
// before it starts a program that is to come to the front.
#pragma once

#include <filesystem>
#include <string>

namespace vornell::testing {

// A fresh token from the compositor at socket (xdg_activation_v1, tied to
// no seat or surface); empty when the compositor offers no activation.
std::string request_activation_token(const std::filesystem::path& socket);

}  // namespace vornell::testing
