/*
 * Takes WebKit's download signals for one view and turns each accepted download into a question to
 * the player. The start handler either cancels the download or connects the destination handler,
 * which opens a save dialog and returns before there is an answer. The dialog's response then sets
 * the path or cancels. The state shared between these steps is a Downloads record stored on the
 * view, while the pending download belongs to a Question stored on the dialog, so each is freed
 * with the object that carries it.
 */
#include "platform/downloads.h"

#include "logger/logger.h"
#include "platform/web_view.h"
#include "shell/shell.h"
#include "window/page_diagnostics.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace kelvane::platform {

namespace {

// Owned by the view through its object data. GLib keeps the address of `dialog` as a weak pointer,
// so the record must not be copied or moved.
struct Downloads {
    explicit Downloads(GtkWindow* parent)
        : window(parent)
    {
    }
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;
    ~Downloads()
    {
        // A dialog may outlive the view; without this, GLib would later write null into the freed
        // record.
        if (dialog)
            g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
    }

    GtkWindow* window;
    GtkWidget* dialog = nullptr; // the one save dialog open, if any (a weak pointer)
};

std::string address_of(WebKitDownload* download)
{
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A data: address can be long; the log needs only its start.
    return log_safe(uri ? uri : "");
}

// The name the dialog proposes: the server's or the page's, as a plain file name.
std::string proposed_name(const char* suggested)
{
    // "a/b/..x.txt" becomes "..x.txt" at the last slash and then "x.txt"; null, "a/" and "..." all
    // end empty and give "download".
    std::string name = suggested ? suggested : "";
    if (auto slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    while (!name.empty() && name.front() == '.')
        name.erase(0, 1);
    return name.empty() ? std::string("download") : name;
}

Downloads* downloads_of(WebKitWebView* view)
{
    return static_cast<Downloads*>(g_object_get_data(G_OBJECT(view), "kelvane-downloads"));
}

// Held by the dialog; a dialog that goes without an answer (its window closed) saves nothing.
struct Question {
    // Takes its own reference, so the download stays valid however long the player waits.
    explicit Question(WebKitDownload* asked)
        : download(WEBKIT_DOWNLOAD(g_object_ref(asked)))
    {
    }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;
    ~Question()
    {
        // Covers a dialog destroyed with its parent, when no response arrives. The cancel needs
        // the reference that is released after it.
        if (!answered)
            webkit_download_cancel(download);
        g_object_unref(download);
    }

    WebKitDownload* download;
    bool answered = false;
};

void on_save_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* question = static_cast<Question*>(data);
    // An accepted answer without a local path gives null too and is handled as a refusal.
    gchar* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    // Set before the dialog is destroyed below: the Question's destructor would otherwise cancel a
    // download that has just received its destination.
    question->answered = true;
    if (path) {
        // The dialog asked before replacing a file.
        webkit_download_set_allow_overwrite(question->download, TRUE);
        webkit_download_set_destination(question->download, path);
        log_info(targets::lib, "download: saved where the player chose: {}", address_of(question->download));
        g_free(path);
    } else {
        webkit_download_cancel(question->download);
        log_info(targets::lib, "download: the player did not save {}", address_of(question->download));
    }
    // Frees `question` along with the dialog, so nothing may use it after this.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data)
{
    auto* downloads = downloads_of(WEBKIT_WEB_VIEW(data));
    if (downloads->dialog) {
        log_info(targets::lib, "download: refused while another waits for the player: {}", address_of(download));
        webkit_download_cancel(download);
        // TRUE tells WebKit the signal is handled, so no default destination is chosen.
        return TRUE;
    }
    GtkWidget* dialog
        = gtk_file_chooser_dialog_new(fmt::format("{}: save a file", kProductName).c_str(), downloads->window,
            GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, proposed_name(suggested).c_str());
    downloads->dialog = dialog;
    // Becomes null when the dialog is destroyed, whichever way that happens, and so lets the next
    // download ask.
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&downloads->dialog));
    auto* question = new Question(download);
    g_object_set_data_full(
        G_OBJECT(dialog), "kelvane-question", question, [](gpointer owned) { delete static_cast<Question*>(owned); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), question);
    gtk_widget_show(dialog);
    return TRUE; // decided when the player answers
}

// Whose download it is is settled when it starts: by then the page that asked may be gone.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
{
    auto* view = WEBKIT_WEB_VIEW(data);
    if (webkit_download_get_web_view(download) != view || !committed_page(view).game_runs()) {
        log_info(targets::lib, "download: refused to a page that is not the game's: {}", address_of(download));
        webkit_download_cancel(download);
        return;
    }
    // The handler is tied to the view, which it receives as `data`; it is not called once the view
    // is gone.
    g_signal_connect_object(download, "decide-destination", G_CALLBACK(on_decide_destination), view, GConnectFlags{});
}

} // namespace

void decide_downloads(GtkWindow* window, WebKitWebView* view)
{
    auto* downloads = new Downloads(window);
    // Stored before the signal is connected, because the destination handler reads the record
    // without a null check.
    g_object_set_data_full(
        G_OBJECT(view), "kelvane-downloads", downloads, [](gpointer owned) { delete static_cast<Downloads*>(owned); });
    // Connected for as long as the view lives.
    g_signal_connect_object(
        webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started), view, GConnectFlags{});
}

} // namespace kelvane::platform
