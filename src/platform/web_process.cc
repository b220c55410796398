/*
 * Brings the game back when the view's web process ends unexpectedly. Each such end is put to a
 * reload limit: while it permits, the start page is loaded again at once, and otherwise a message
 * with a Reload button appears over the view. Pressing the button resets the limit and loads the
 * game, so automatic reloads are available again.
 */
#include "platform/web_process.h"

#include "lib/startup.h"
#include "logger/logger.h"
#include "window/reload_limit.h"

#include <string>

namespace kelvane::platform {

namespace {

// Shared by the termination handler and the button's handler, and owned by the view through its
// object data.
struct Recovery {
    WebKitWebView* view = nullptr;
    // Null once the box has been destroyed, which on_terminated checks before it touches either
    // widget.
    GtkWidget* message = nullptr; // owned by the overlay
    GtkWidget* reload = nullptr;
    ReloadLimit limit;
};

const char* reason_text(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "ended by the program";
    }
    // Reached for a reason that the switch does not list, so the log line always has a text.
    return "unknown reason";
}

// Loads the start address instead of reloading the current page, so the game starts afresh
// wherever the view was.
void load_game(Recovery* recovery)
{
    webkit_web_view_load_uri(recovery->view, std::string(kStartUrl).c_str());
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* recovery = static_cast<Recovery*>(data);
    // The program ends its web process only on purpose.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    if (recovery->limit.reload_after_end(ReloadLimit::Clock::now())) {
        log_warn(targets::lib, "window: the web process ended ({}); loading the game again", reason_text(reason));
        load_game(recovery);
        return;
    }
    log_warn(targets::lib, "window: the web process ended ({}), the third time within a minute; waiting for the player",
        reason_text(reason));
    if (!recovery->message)
        return; // the window is going
    gtk_widget_show(recovery->message);
    // With the focus on the button, the player can reload from the keyboard.
    gtk_widget_grab_focus(recovery->reload);
}

void on_reload_clicked(GtkButton*, gpointer data)
{
    auto* recovery = static_cast<Recovery*>(data);
    gtk_widget_hide(recovery->message);
    // Without the reset, the earlier ends would still count, and the next one could bring the
    // message straight back.
    recovery->limit.reset();
    log_info(targets::lib, "window: the player loads the game again");
    load_game(recovery);
}

// Builds the message hidden: the label and button are marked visible here, so showing the box
// later is enough to reveal all of it.
GtkWidget* message_box(Recovery* recovery)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "app-notification");
    GtkWidget* label = gtk_label_new("The game stopped unexpectedly three times within a minute.");
    GtkWidget* button = gtk_button_new_with_mnemonic("_Reload");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    g_signal_connect(button, "clicked", G_CALLBACK(on_reload_clicked), recovery);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_widget_show(label);
    gtk_widget_show(button);
    // Shown only when needed, not with the rest of the window.
    gtk_widget_set_no_show_all(box, TRUE);
    recovery->reload = button;
    // The box can be destroyed before the view's data is freed, so its pointer is cleared here
    // rather than left dangling.
    g_signal_connect(box, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Recovery*>(data)->message = nullptr; }), recovery);
    return box;
}

} // namespace

void recover_from_web_process_ends(WebKitWebView* view, GtkOverlay* overlay)
{
    auto* recovery = new Recovery();
    recovery->view = view;
    g_object_set_data_full(G_OBJECT(view), "kelvane-web-process-recovery", recovery,
        [](gpointer owned) { delete static_cast<Recovery*>(owned); });
    recovery->message = message_box(recovery);
    // The overlay takes over the new box's floating reference, so nothing here has to release it.
    gtk_overlay_add_overlay(overlay, recovery->message);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), recovery);
}

} // namespace kelvane::platform
