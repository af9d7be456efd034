#include "framework/load_error_page.h"

#include <cstdio>

namespace vornell::framework {
namespace {

// Quotes are escaped too, because the address is placed inside a double-quoted href attribute.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string css_colour(std::uint32_t rgb) {
  char text[8];
  // Eight bytes hold '#', six hex digits and the terminator: 0x1a2b3c gives "#1a2b3c".
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(rgb & 0xffffff));
  return text;
}

// Rec. 709 luma on 0..255, enough to tell a dark fill from a light one.
bool is_dark(std::uint32_t rgb) {
  const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  // For example, 0x202020 gives 32, which is dark, and 0xffffff gives 255, which is light. Mid
  // grey 0x808080 gives 128, which counts as light.
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 128;
}

}  // namespace

std::string load_error_page(std::uint32_t background_rgb, const std::string& uri, const std::string& reason) {
  const bool dark = is_dark(background_rgb);
  // A light palette goes on a dark fill and a dark palette on a light one.
  const std::string text = dark ? "#e6edf5" : "#1f2328";
  const std::string dimmed = dark ? "#9aa8ba" : "#57606a";
  const std::string link = dark ? "#4cc9f0" : "#0a5cc2";
  const std::string address = escape_html(uri);
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Page not loaded</title><style>"
         ":root{color-scheme:" + std::string(dark ? "dark" : "light") + "}"
         "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:" + css_colour(background_rgb) + ";color:" + text + ";"
         "font:14px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
         "main{max-width:560px;padding:24px}"
         "h1{font-size:19px;font-weight:650;margin:0 0 10px}"
         "p{margin:0 0 8px;color:" + dimmed + ";overflow-wrap:anywhere}"
         "a{color:" + link + "}"
         "</style></head><body><main><h1>This page could not be loaded</h1>"
         "<p id=\"address\">" + address + "</p>"
         "<p id=\"reason\">" + escape_html(reason) + "</p>"
         "<p><a id=\"retry\" href=\"" + address + "\">Try again</a></p>"
         "</main></body></html>";
}

}  // namespace vornell::framework
