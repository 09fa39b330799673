// The floor for bench/start_bench: a GTK 3 window of the program's size holding one WebKitGTK
// view with a one-line page, shown at once. Usage: bare_window TITLE
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    const char* title = argc > 1 ? argv[1] : "bare window";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>A bare window.</p>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
