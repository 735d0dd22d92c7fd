// A bare web view: one 1240 x 820 window of WebKitGTK on an empty page, its web process in the engine's sandbox
// as the desktop's are, and nothing of the desktop around it. bench/desktop_start.py measures it in the same
// session as the desktop, so that what the desktop adds to the engine it embeds can be read off. It says
// "page loaded" on standard output once the page has loaded.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    puts("page loaded");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 820);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><title></title>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
