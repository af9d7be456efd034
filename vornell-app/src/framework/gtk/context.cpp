// Context building and pixel conversions through GdkPixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {
namespace {

// Decodes a PNG asset into tightly packed RGBA, four bytes per pixel and width times four bytes
// per row; any GError message becomes the returned Error.
Result<Icon> decode_png(const Asset& asset) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    Error e(error ? error->message : "no PNG loader");
    g_clear_error(&error);
    return e;
  }
  // Close is also checked because the loader may only see truncated data once it is told no more
  // bytes come; on either failure the loader is released before returning.
  if (!gdk_pixbuf_loader_write(loader, asset.data, asset.size, &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    Error e(error ? error->message : "unreadable PNG");
    g_clear_error(&error);
    g_object_unref(loader);
    return e;
  }
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loaded pixbuf belongs to the loader, so the alpha-bearing pixbuf is made before the loader
  // is released; it always has four 8-bit channels whether or not the PNG had alpha.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return Error("unreadable PNG");

  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  // A pixbuf row may be padded past width times four bytes, so rows are copied one at a time; a
  // width of 3 copies 12 bytes per row even if the stride is 16.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.resize(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    std::memcpy(icon.rgba.data() + std::size_t{y} * icon.width * 4, pixels + std::size_t(y) * stride,
                std::size_t{icon.width} * 4);
  }
  g_object_unref(rgba);
  return icon;
}

}  // namespace

Result<Context> build_context(ContextOptions options) {
  Context context;
  context.options_ = std::move(options);
  // An empty asset name means no default icon, and default_icon_ keeps its default value.
  if (!context.options_.default_icon_asset.empty()) {
    const Asset* asset = context.find_asset(context.options_.default_icon_asset);
    if (!asset) return Error("icon asset " + context.options_.default_icon_asset + " missing");
    auto icon = decode_png(*asset);
    if (!icon) return std::move(icon).error().context("decoding the default icon");
    context.default_icon_ = std::move(*icon);
  }
  return context;
}

GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the icon staying alive; the
  // rowstride of width times four matches the packed rows decode_png produces.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace vornell::framework
