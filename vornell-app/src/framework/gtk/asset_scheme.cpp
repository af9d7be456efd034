// The asset origin: a custom URI scheme answered from the embedded assets.
#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {
namespace {

std::string scheme_of(std::string_view origin) { return std::string(origin.substr(0, origin.find(':'))); }

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const Context*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAssetOrigin) + "/";
  const Asset* asset = nullptr;
  // rfind at position 0 only tests for a prefix; a URI of this scheme that is not under the asset
  // origin leaves asset null and is answered as not found.
  if (uri.rfind(prefix, 0) == 0) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    asset = context.find_asset(path.empty() ? "index.html" : path);
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset at %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // With a null destroy function the stream reads the asset's bytes in place and never frees them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->size), asset->mime_type.c_str());
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const Context& context) {
  const std::string scheme = scheme_of(kAssetOrigin);
  // The context lives in App::Impl as long as the web context.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), answer, const_cast<Context*>(&context),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marking the scheme secure lets its pages count as a secure context, like https pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace vornell::framework
