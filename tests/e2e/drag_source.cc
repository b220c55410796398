// A window that offers files for dragging, as a file manager would: pressing the mouse on it and
// moving away starts an XDND drag that carries the files as text/uri-list. The window tests drive
// it with xdotool, which cannot speak XDND itself.
//
//   drag_source <title> <file>...
//
// Prints "dropped <action>" when a target accepted the drop and "refused" when none did.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Offer {
    std::vector<std::string> uris;
    bool refused = false;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data)
{
    const auto* offer = static_cast<const Offer*>(data);
    std::vector<gchar*> uris;
    for (const auto& uri : offer->uris)
        uris.push_back(const_cast<gchar*>(uri.c_str()));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(selection, uris.data());
}

// Ends every drag, after drag-failed when the drop was refused.
void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer data)
{
    auto* offer = static_cast<Offer*>(data);
    if (std::exchange(offer->refused, false))
        return;
    const GdkDragAction action = gdk_drag_context_get_selected_action(context);
    std::printf("dropped %s\n", action == GDK_ACTION_COPY ? "copy" : action == GDK_ACTION_MOVE ? "move" : "other");
    std::fflush(stdout);
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer data)
{
    static_cast<Offer*>(data)->refused = true;
    std::printf("refused (%d)\n", static_cast<int>(result));
    std::fflush(stdout);
    return TRUE; // no animation of the icon flying back
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: drag_source <title> <file>...\n");
        return 2;
    }
    Offer offer;
    for (int i = 2; i < argc; ++i) {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
        if (!uri) {
            std::fprintf(stderr, "drag_source: %s: %s\n", argv[i], error->message);
            g_error_free(error);
            return 2;
        }
        offer.uris.emplace_back(uri);
        g_free(uri);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[1]);
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 160);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // A label alone has no window of its own to take the button press.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &offer);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), &offer);
    g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), &offer);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
