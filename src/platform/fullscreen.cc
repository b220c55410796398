#include "platform/fullscreen.h"

#include "lib/startup.h"
#include "logger/logger.h"
#include "platform/web_view.h"

#include <string_view>

namespace kelvane::platform {

namespace {

constexpr const char* kKey = "kelvane-fullscreen";

struct Fullscreen {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool window_full = false; // as the window manager last said
    bool page_full = false; // the page holds an element fullscreen
    bool full_before_page = false; // F11 had made the window fullscreen before the page asked
};

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* fullscreen = static_cast<Fullscreen*>(data);
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (event->keyval != GDK_KEY_F11 || modifiers != 0)
        return FALSE;
    if (!fullscreen->window_full) {
        gtk_window_fullscreen(fullscreen->window);
        return TRUE;
    }
    if (fullscreen->page_full) {
        // The page hears of it through its fullscreenchange event; the window follows below.
        fullscreen->full_before_page = false;
        webkit_web_view_evaluate_javascript(
            fullscreen->view, "document.exitFullscreen()", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    gtk_window_unfullscreen(fullscreen->window);
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* fullscreen = static_cast<Fullscreen*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
        fullscreen->window_full = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

gboolean on_enter_fullscreen(WebKitWebView* view, gpointer data)
{
    auto* fullscreen = static_cast<Fullscreen*>(data);
    if (!committed_page(view).game_settled()) {
        log_info(targets::lib, "window: fullscreen refused to a page that is not the game's");
        return TRUE; // handled: the window stays as it is
    }
    fullscreen->page_full = true;
    fullscreen->full_before_page = fullscreen->window_full;
    return FALSE; // WebKit makes the window fullscreen
}

gboolean on_leave_fullscreen(WebKitWebView*, gpointer data)
{
    auto* fullscreen = static_cast<Fullscreen*>(data);
    fullscreen->page_full = false;
    // The player's own fullscreen (F11) outlasts the page's.
    return fullscreen->full_before_page ? TRUE : FALSE;
}

// A page from elsewhere does not get the Fullscreen API at all: refusing it in enter-fullscreen
// keeps the window as it is, yet WebKit still shows the element fullscreen within the view and
// tells the page it is.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        webkit_settings_set_enable_fullscreen(webkit_web_view_get_settings(view), committed_page(view).game_settled());
}

} // namespace

void manage_fullscreen(GtkWindow* window, WebKitWebView* view)
{
    auto* fullscreen = new Fullscreen{window, view};
    g_object_set_data_full(
        G_OBJECT(window), kKey, fullscreen, [](gpointer owned) { delete static_cast<Fullscreen*>(owned); });
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), fullscreen);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), fullscreen);
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), fullscreen);
    g_signal_connect(view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), fullscreen);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

bool player_fullscreen(GtkWindow* window)
{
    const auto* fullscreen = static_cast<const Fullscreen*>(g_object_get_data(G_OBJECT(window), kKey));
    return fullscreen && fullscreen->window_full && (!fullscreen->page_full || fullscreen->full_before_page);
}

} // namespace kelvane::platform
