/*
 * Asks yes-or-no questions in GTK windows and hands each answer to its callback on a new thread.
 * The asker's list and the GLib callbacks share a request, so it lives until the last of them lets
 * go. ask() passes it to show() on the default main context; a button, the window's end or
 * settle() then leads to deliver(), where the first answer wins. settle() destroys widgets and so
 * belongs on the main thread; questions asked after it are answered false without a window.
 */
#include "platform/dialog.h"

#include <gtk/gtk.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kelvane {

namespace {

class GtkDialogs;

struct Request {
    GtkDialogs* owner = nullptr;
    MessageDialog dialog;
    std::move_only_function<void(bool)> answer; // guarded by the owner's mutex
    bool answered = false; // guarded by the owner's mutex
    GtkWidget* widget = nullptr; // main thread only
};

using RequestHandle = std::shared_ptr<Request>;

// A heap copy of a handle for GLib user data, freed by GLib.
gpointer hold(const RequestHandle& request)
{
    return new RequestHandle(request);
}
// The ignored second parameter lets this serve as a GClosureNotify; where GLib wants a
// one-argument function, ask() wraps it in a lambda.
void release(gpointer data, GClosure* = nullptr)
{
    delete static_cast<RequestHandle*>(data);
}
const RequestHandle& held(gpointer data)
{
    return *static_cast<RequestHandle*>(data);
}

// Null if there is no GtkApplication or it has no window; the dialog then has no parent.
GtkWindow* main_window()
{
    auto* app = g_application_get_default();
    if (!app || !GTK_IS_APPLICATION(app))
        return nullptr;
    if (auto* active = gtk_application_get_active_window(GTK_APPLICATION(app)))
        return active;
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
    return windows ? GTK_WINDOW(windows->data) : nullptr;
}

class GtkDialogs final : public Dialogs {
public:
    GtkDialogs() = default;
    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;
    ~GtkDialogs() override
    {
        // Joins what settle() did not, such as answers to questions asked after it. Destroying a
        // joinable std::thread would terminate the program.
        for (auto& thread : threads_)
            thread.join();
    }

    void ask(MessageDialog dialog, std::move_only_function<void(bool)> answer) override
    {
        auto request = std::make_shared<Request>();
        request->owner = this;
        request->dialog = std::move(dialog);
        request->answer = std::move(answer);
        bool settled = false;
        {
            std::lock_guard lock(mutex_);
            settled = settled_;
            if (!settled)
                requests_.push_back(request);
        }
        // Acted on outside the lock, because deliver() takes the same non-recursive mutex.
        if (settled) {
            deliver(request, false);
            return;
        }
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT, show, hold(request), [](gpointer data) { release(data); });
    }

    void settle() override
    {
        std::vector<RequestHandle> requests;
        {
            std::lock_guard lock(mutex_);
            settled_ = true;
            requests.swap(requests_);
        }
        for (const auto& request : requests) {
            if (request->widget)
                gtk_widget_destroy(request->widget); // answers false from its destroy handler
            // Does nothing if the destroy handler has answered. For a request without a window yet
            // it sets `answered`, which makes the pending show() return early.
            deliver(request, false);
        }
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        // Joined without the mutex: an answer that calls ask() needs it to finish.
        for (auto& thread : threads)
            thread.join();
    }

private:
    static gboolean show(gpointer data)
    {
        const RequestHandle& request = held(data);
        {
            std::lock_guard lock(request->owner->mutex_);
            if (request->answered)
                return G_SOURCE_REMOVE;
        }
        GtkWindow* parent = main_window();
        // The message is an argument and not the format, so a text such as "100% done" appears as
        // written.
        GtkWidget* widget = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request->dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), request->dialog.title.c_str());
        GtkWidget* accept
            = gtk_dialog_add_button(GTK_DIALOG(widget), request->dialog.accept.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(widget), request->dialog.decline.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
        gtk_widget_grab_focus(accept);
        // The game keeps the keyboard: a key meant for the game must not answer the question.
        gtk_window_set_focus_on_map(GTK_WINDOW(widget), FALSE);
        // Each connection owns a handle of its own, which release() frees together with the
        // closure.
        g_signal_connect_data(widget, "response", G_CALLBACK(on_response), hold(request), release, GConnectFlags{});
        g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), hold(request), release, GConnectFlags{});
        request->widget = widget;
        gtk_widget_show(widget);
        return G_SOURCE_REMOVE;
    }

    static void on_response(GtkDialog* dialog, gint response, gpointer data)
    {
        const RequestHandle& request = held(data);
        // Answer first, destroy second: destroying runs on_destroy(), which delivers false. After
        // Accept the order is true, then a false that is dropped because `answered` is set;
        // reversed, the question would be declined.
        request->owner->deliver(request, response == GTK_RESPONSE_ACCEPT);
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        const RequestHandle& request = held(data);
        request->widget = nullptr;
        request->owner->deliver(request, false);
    }

    void deliver(const RequestHandle& request, bool accepted)
    {
        std::lock_guard lock(mutex_);
        if (request->answered)
            return;
        request->answered = true;
        // Finds nothing when settle() has already taken the list.
        std::erase(requests_, request);
        threads_.emplace_back([answer = std::move(request->answer), accepted]() mutable { answer(accepted); });
    }

    std::mutex mutex_; // guards the members below and every request's answer; held briefly
    bool settled_ = false;
    std::vector<RequestHandle> requests_; // asked and not yet answered
    std::vector<std::thread> threads_; // one per answer
};

} // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs()
{
    return std::make_unique<GtkDialogs>();
}

} // namespace kelvane
