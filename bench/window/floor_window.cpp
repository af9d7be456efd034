// The floor the program's window is measured against: the least a GTK +
// WebKitGTK program needs to show a page, with the settings the program's
// dashboard has (website data kept in a folder, WebKit's own compositing).
// It waits for the page's port itself, so that the time from the server's
// readiness to the page on screen can be compared with the program's.
//
//   floor_window URL WEBSITE_DATA_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct Pending {
  WebKitWebView* view;
  std::string url;
  std::string host;
  guint16 port;
};

// A connection accepted: the server is up.
gboolean try_port(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* connection =
      g_socket_client_connect_to_host(client, pending->host.c_str(), pending->port, nullptr, nullptr);
  g_object_unref(client);
  if (!connection) return G_SOURCE_CONTINUE;
  g_object_unref(connection);
  webkit_web_view_load_uri(pending->view, pending->url.c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_window URL WEBSITE_DATA_DIR\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const std::string data = argv[2];
  const std::string cache = data + "/cache";
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
      nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vornell floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1160, 740);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GUri* uri = g_uri_parse(argv[1], G_URI_FLAGS_NONE, nullptr);
  if (!uri || g_uri_get_port(uri) <= 0) {
    std::fprintf(stderr, "floor_window: %s names no port\n", argv[1]);
    return 2;
  }
  Pending pending{WEBKIT_WEB_VIEW(view), argv[1], g_uri_get_host(uri), static_cast<guint16>(g_uri_get_port(uri))};
  g_uri_unref(uri);
  if (try_port(&pending) == G_SOURCE_CONTINUE) g_timeout_add(20, try_port, &pending);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
