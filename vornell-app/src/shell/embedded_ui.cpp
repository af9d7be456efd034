/*
 * Lists the three files built into the program as framework assets. Each entry gives a name, a
 * content type, and a pointer and size into bytes defined outside this file, which the window
 * loads by name, such as "index.html".
 */
#include "shell/embedded_ui.h"

extern const unsigned char vornell_ui_index_html[];
extern const std::size_t vornell_ui_index_html_size;
extern const unsigned char vornell_ui_dashboard_stopped_html[];
extern const std::size_t vornell_ui_dashboard_stopped_html_size;
extern const unsigned char vornell_ui_icon_png[];
extern const std::size_t vornell_ui_icon_png_size;

namespace vornell {

std::vector<framework::Asset> embedded_ui_assets() {
  return {
      {"index.html", "text/html", vornell_ui_index_html, vornell_ui_index_html_size},
      {"dashboard-stopped.html", "text/html", vornell_ui_dashboard_stopped_html,
       vornell_ui_dashboard_stopped_html_size},
      {"icon.png", "image/png", vornell_ui_icon_png, vornell_ui_icon_png_size},
  };
}

}  // namespace vornell
