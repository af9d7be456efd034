/*
 * Connects to the Wayland compositor at the given socket, binds the xdg_activation_v1 global if
 * the registry lists it, asks for a token and waits for its done event before disconnecting.
 * on_global fills Globals and on_done fills Token, both through the listener's data pointer. The
 * result is empty when the connection fails, the global is absent, or dispatching fails before the
 * token arrives.
 */
#include "activation_token.h"

#include <wayland-client.h>

#include <cstring>

#include "xdg-activation-v1-client-protocol.h"

namespace vornell::testing {
namespace {

struct Globals {
  xdg_activation_v1* activation = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) != 0) return;
  static_cast<Globals*>(data)->activation =
      static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

struct Token {
  std::string text;
  bool done = false;
};

void on_done(void* data, xdg_activation_token_v1*, const char* token) {
  auto* out = static_cast<Token*>(data);
  out->text = token;
  out->done = true;
}

constexpr xdg_activation_token_v1_listener kTokenListener = {on_done};

}  // namespace

std::string request_activation_token(const std::filesystem::path& socket) {
  // An absolute name is taken as the socket's path.
  wl_display* display = wl_display_connect(socket.c_str());
  if (!display) return {};
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  Token token;
  // The roundtrip is what delivers the registry's global events, so globals.activation can only be
  // checked after it.
  if (wl_display_roundtrip(display) >= 0 && globals.activation) {
    xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(globals.activation);
    xdg_activation_token_v1_add_listener(request, &kTokenListener, &token);
    xdg_activation_token_v1_commit(request);
    // Blocks on events until on_done sets done; a negative return means the connection broke, and
    // the empty text is then returned.
    while (!token.done && wl_display_dispatch(display) >= 0) {
    }
    xdg_activation_token_v1_destroy(request);
    xdg_activation_v1_destroy(globals.activation);
  }
  wl_registry_destroy(registry);
  // The token outlives this connection: the compositor keeps it until it is
  // used or times out.
  wl_display_disconnect(display);
  return token.done ? token.text : std::string();
}

}  // namespace vornell::testing
