/*
 * Restores a window from a saved record and keeps that record current until the window goes.
 * `remember_window_state` allocates one `Remembered`, hands it to the window as object data, fills
 * it from the file and applies it, then passes the same pointer to the signal handlers. Size,
 * position, maximized flag and zoom change in memory as events arrive. The file is written in
 * `on_destroy`, which also fills in the fullscreen flag.
 */
#include "platform/window_state.h"

#include "platform/fullscreen.h"

#include "logger/logger.h"

#include <gdk/gdkwayland.h>

#include <string>

namespace kelvane::platform {

namespace {

// Reaches the handlers as their `data` pointer. It is built by position in
// `remember_window_state`, so the field order matters.
struct Remembered {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::filesystem::path file;
    WindowState state;
};

// The work area of the monitor the window will open on (the primary one, else the first).
GdkRectangle work_area(GtkWindow* window)
{
    // Stays all zero when the display has no monitor; the caller then skips the fitting to the
    // screen.
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor)
        gdk_monitor_get_workarea(monitor, &area);
    return area;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data)
{
    auto* remembered = static_cast<Remembered*>(data);
    // Null until the widget is realized, and without it there is no state to read.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(remembered->window));
    if (!gdk_window)
        return FALSE;
    const auto flags = gdk_window_get_state(gdk_window);
    // The size to come back to is the one of the window in neither state.
    if (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))
        return FALSE;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    // Asked of GTK rather than taken from the event, whose size can include the client-side
    // shadow; this one matches what `gtk_window_set_default_size` takes.
    gtk_window_get_size(remembered->window, &width, &height);
    remembered->state.width = width;
    remembered->state.height = height;
    // Wayland tells a client nothing of where its window is (GTK reports the offset of its own
    // shadow), so a position saved in an X11 session is kept for the next one there.
    if (GDK_IS_WAYLAND_DISPLAY(gdk_window_get_display(gdk_window)))
        return FALSE;
    gtk_window_get_position(remembered->window, &x, &y);
    remembered->state.x = x;
    remembered->state.y = y;
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* remembered = static_cast<Remembered*>(data);
    // Events about other flags, such as focus, leave the record alone.
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
        remembered->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

void set_zoom(Remembered* remembered, double zoom)
{
    // The next zoom key steps from the recorded value, not from the view, so both have to change
    // together.
    remembered->state.zoom = zoom;
    webkit_web_view_set_zoom_level(remembered->view, zoom);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* remembered = static_cast<Remembered*>(data);
    // Shift is left out: on many layouts "+" is Shift with another key.
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
    // Tested for equality, so Ctrl+Alt+Plus is left alone, while Ctrl+Shift+Equal counts as Ctrl.
    if (modifiers != GDK_CONTROL_MASK)
        return FALSE;
    switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        set_zoom(remembered, zoom_in(remembered->state.zoom));
        return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        set_zoom(remembered, zoom_out(remembered->state.zoom));
        return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        set_zoom(remembered, 1.0);
        return TRUE;
    default:
        return FALSE;
    }
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* remembered = static_cast<Remembered*>(data);
    // No handler follows this flag, so without this line the value restored at the start would be
    // written back.
    remembered->state.fullscreen = player_fullscreen(remembered->window);
    if (auto error = write_window_state(remembered->file, remembered->state))
        log_warn(targets::lib, "window: its state was not saved: {}", error.message());
}

} // namespace

void remember_window_state(
    GtkWindow* window, WebKitWebView* view, std::filesystem::path file, const WindowLimits& limits)
{
    auto* remembered = new Remembered{window, view, std::move(file), {}};
    // From here the window owns the record and deletes it with its object data, so the handlers
    // can share the raw pointer.
    g_object_set_data_full(G_OBJECT(window), "kelvane-window-state", remembered,
        [](gpointer owned) { delete static_cast<Remembered*>(owned); });

    const GdkRectangle area = work_area(window);
    // The path comes from the record because `file` has already been moved from.
    WindowState state = read_window_state(remembered->file, limits);
    if (area.width > 0 && area.height > 0)
        state = fit_to_screen(state, limits, area.x, area.y, area.width, area.height);
    remembered->state = state;
    // This is the unmaximized size even when the window is maximized below, so leaving that state
    // has a size to return to.
    gtk_window_set_default_size(window, state.width, state.height);
    // A position counts only as a pair; with either part absent, placement is left to the window
    // manager.
    if (state.x && state.y)
        gtk_window_move(window, *state.x, *state.y);
    if (state.maximized)
        gtk_window_maximize(window);
    if (state.fullscreen)
        gtk_window_fullscreen(window);
    webkit_web_view_set_zoom_level(view, state.zoom);

    // Connected last, so the handlers start from a record that is already filled.
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), remembered);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), remembered);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), remembered);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), remembered);
}

} // namespace kelvane::platform
