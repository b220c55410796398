/*
 * Runs the program as a GTK application and keeps its windows, each a web view with a progress
 * overlay. `build` registers the application, `run_loop` runs it, and the first activation calls
 * the setup event, after which the loop is held open. Windows are kept in a map by label, and the
 * GTK callbacks get raw pointers to its entries; the window's destroy signal is what removes an
 * entry. When the last window goes, the exit event decides whether the loop ends.
 */
#include "platform/gtk_desktop.h"

#include "platform/downloads.h"
#include "platform/fullscreen.h"
#include "platform/page_diagnostics.h"
#include "platform/permissions.h"
#include "platform/web_process.h"
#include "platform/web_view.h"
#include "platform/window_state.h"

#include "window_icon_png.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kelvane {

namespace {

constexpr guint kProgressPollMs = 200;

// Null when the image cannot be decoded; otherwise the caller owns the reference. The stream reads
// the built-in bytes in place, hence no free function.
GdkPixbuf* window_icon()
{
    GInputStream* stream = g_memory_input_stream_new_from_data(kWindowIconPng, sizeof kWindowIconPng, nullptr);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return icon;
}

class GtkDesktop;

// One window: a web view under an overlay that shows download progress until a page is shown.
struct Window {
    // Not owned; the static callbacks reach the events and the window map through it.
    GtkDesktop* owner = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* progress_box = nullptr;
    GtkLabel* progress_label = nullptr;
    // May be empty, and then no timer is started. A call that returns no text hides the progress
    // box.
    std::function<std::optional<std::string>()> progress;
    // 0 when no timer runs.
    guint progress_timer = 0;
    // Set by the first committed load and never cleared, so later navigations do not bring the
    // progress box back.
    bool page_shown = false;
};

// The application's signals and queued jobs hold a raw pointer to this object, so it cannot be
// copied and has to outlive the loop.
class GtkDesktop final : public Desktop {
public:
    GtkDesktop() = default;
    GtkDesktop(const GtkDesktop&) = delete;
    GtkDesktop& operator=(const GtkDesktop&) = delete;
    ~GtkDesktop() override
    {
        if (app_)
            g_object_unref(app_);
    }

    // Must succeed before `run_loop` or `open_main_window`, which use `app_`. Registering also
    // succeeds when another process already holds the identifier: this one then becomes a remote,
    // and running it activates the first process instead.
    std::expected<void, std::string> build(std::string_view app_id, AppEvents events) override
    {
        events_ = std::move(events);
        app_ = gtk_application_new(std::string(app_id).c_str(), G_APPLICATION_DEFAULT_FLAGS);
        if (!app_)
            return std::unexpected(std::string("invalid application identifier"));
        g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
        // Connected after the default handler, so the list that on_window_removed reads no longer
        // holds the removed window.
        g_signal_connect_after(app_, "window-removed", G_CALLBACK(on_window_removed), this);
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
            std::string text = error->message;
            g_error_free(error);
            return std::unexpected(std::move(text));
        }
        return {};
    }

    int run_loop() override
    {
        const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
        // Quitting leaves the loop's status at 0, so a failed setup has to be turned into an error
        // here.
        if (setup_failed_)
            return 1;
        // A process that only activated another one never ran its setup, and so gets no exiting
        // event.
        if (started_ && events_.exiting)
            events_.exiting();
        return status;
    }

    std::expected<void, std::string> open_main_window(MainWindowSpec request) override
    {
        if (windows_.contains(request.label))
            return std::unexpected("a window labelled \"" + request.label + "\" already exists");
        // On the heap because the callbacks below keep its raw address, which stays the same when
        // the pointer moves into the map.
        auto window = std::make_unique<Window>();
        window->owner = this;
        window->label = request.label;
        window->progress = std::move(request.progress);
        window->window = GTK_WINDOW(gtk_application_window_new(app_));
        gtk_window_set_title(window->window, request.title.c_str());
        gtk_window_set_default_size(window->window, request.width, request.height);

        platform::WebViewOptions options;
        options.init_script = std::move(request.init_script);
        options.storage_dir = std::move(request.storage_dir);
        options.scheme = events_.scheme;
        window->view = platform::create_web_view(std::move(options));

        GtkWidget* overlay = gtk_overlay_new();
        // The minimum is requested on the content; GTK does not let the window shrink below what
        // its child asks for.
        gtk_widget_set_size_request(overlay, request.min_width, request.min_height);
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(window->view));
        window->progress_box = progress_widget(window.get());
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window->progress_box);
        gtk_container_add(GTK_CONTAINER(window->window), overlay);
        platform::recover_from_web_process_ends(window->view, GTK_OVERLAY(overlay));
        platform::log_page_problems(window->view);
        platform::manage_fullscreen(window->window, window->view);
        if (!request.state_file.empty())
            platform::remember_window_state(window->window, window->view, request.state_file,
                {request.width, request.height, request.min_width, request.min_height});
        platform::answer_permission_requests(window->window, window->view, request.permissions_file);
        platform::decide_downloads(window->window, window->view);

        g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
        g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());
        g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
        if (window->progress)
            window->progress_timer = g_timeout_add(kProgressPollMs, poll_progress, window.get());

        // The page first: its web process starts while the window is shown.
        webkit_web_view_load_uri(window->view, request.url.c_str());
        if (GdkPixbuf* icon = window_icon()) {
            gtk_window_set_icon(window->window, icon);
            g_object_unref(icon);
        }
        gtk_widget_show_all(GTK_WIDGET(window->window));
        // Only from here does `find` know the window. On destruction the entry is erased by this
        // same label.
        windows_.emplace(request.label, std::move(window));
        return {};
    }

    bool has_window(std::string_view label) override { return find(label) != nullptr; }

    void unminimize(std::string_view label) override
    {
        if (auto* window = find(label))
            gtk_window_deiconify(window->window);
    }

    void focus(std::string_view label) override
    {
        // A window restored just before is still marked minimized until the window manager
        // answers; presenting it is right either way.
        auto* window = find(label);
        // Presenting a hidden window would also show it, so a hidden one is left alone.
        if (!window || !gtk_widget_get_visible(GTK_WIDGET(window->window)))
            return;
        gtk_window_present(window->window);
    }

    void navigate(std::string_view label, std::string_view url) override
    {
        if (auto* window = find(label))
            webkit_web_view_load_uri(window->view, std::string(url).c_str());
    }

    // On the thread that runs the main loop the job runs at once, before this returns; from
    // another thread it is queued to that loop. The label is looked up only when the job runs, so
    // a window already gone is no error.
    void destroy_window_soon(std::string label) override
    {
        struct Job {
            GtkDesktop* desktop;
            std::string label;
        };
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                if (auto* window = job->desktop->find(job->label))
                    gtk_widget_destroy(GTK_WIDGET(window->window));
                return G_SOURCE_REMOVE;
            },
            new Job{this, std::move(label)}, [](gpointer data) { delete static_cast<Job*>(data); });
    }

private:
    // The pointer is valid until the window's destroy signal erases the entry.
    Window* find(std::string_view label)
    {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }

    static GtkWidget* progress_widget(Window* window)
    {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        GtkWidget* spinner = gtk_spinner_new();
        gtk_spinner_start(GTK_SPINNER(spinner));
        gtk_widget_set_size_request(spinner, 32, 32);
        GtkWidget* label = gtk_label_new("");
        gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
        // Shown only while a download runs: measuring its text is not paid at start.
        gtk_widget_show(spinner);
        gtk_widget_show(label);
        // Keeps the box hidden when the whole window is shown. The same flag makes that call skip
        // the box's children, which is why they are shown one by one above.
        gtk_widget_set_no_show_all(box, TRUE);
        window->progress_label = GTK_LABEL(label);
        return box;
    }

    // Runs until a page is shown: text shows the box, no text hides it. The first tick after the
    // page commits takes the hiding branch, then ends the timer.
    static gboolean poll_progress(gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        std::optional<std::string> text;
        if (!window->page_shown)
            text = window->progress();
        if (text) {
            gtk_label_set_text(window->progress_label, text->c_str());
            gtk_widget_show(window->progress_box);
        } else {
            gtk_widget_hide(window->progress_box);
        }
        if (window->page_shown) {
            // Returning G_SOURCE_REMOVE ends the source; a leftover id would make on_destroy
            // remove a source that no longer exists.
            window->progress_timer = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<Window*>(data)->page_shown = true;
    }

    // The first activation runs the setup; each later one, such as a second start of the program,
    // is passed on as second_start. A missing setup event counts as success.
    static void on_activate(GtkApplication*, gpointer data)
    {
        auto* self = static_cast<GtkDesktop*>(data);
        if (self->started_ || self->setup_failed_) {
            if (self->events_.second_start)
                self->events_.second_start();
            return;
        }
        auto done = self->events_.setup ? self->events_.setup() : std::expected<void, std::string>{};
        if (!done) {
            self->setup_failed_ = true;
            g_application_quit(G_APPLICATION(self->app_));
            return;
        }
        self->started_ = true;
        // The loop ends only when the program lets an exit request through, not merely when
        // the last window is gone.
        g_application_hold(G_APPLICATION(self->app_));
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        auto& events = window->owner->events_;
        // TRUE keeps the window open. FALSE, also the result without a handler, lets GTK destroy
        // it, which leads to on_destroy.
        return events.close_requested && events.close_requested(window->label) ? TRUE : FALSE;
    }

    // Ends everything that still holds the raw `window` before freeing it: a later timer tick or
    // load signal would use freed memory. The view still exists here, as GTK destroys a window's
    // children after these handlers.
    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        if (window->progress_timer)
            g_source_remove(window->progress_timer);
        g_signal_handlers_disconnect_by_data(window->view, window);
        window->owner->windows_.erase(window->label); // frees `window`
    }

    static void on_window_removed(GtkApplication* app, GtkWindow*, gpointer data)
    {
        auto* self = static_cast<GtkDesktop*>(data);
        // Before setup has succeeded, losing a window does not end the program.
        if (gtk_application_get_windows(app) != nullptr || !self->started_)
            return;
        // True from the event keeps the program running without a window; the hold taken in
        // on_activate keeps the loop alive. Without a handler the program quits.
        if (self->events_.exit_requested && self->events_.exit_requested(std::nullopt))
            return;
        g_application_quit(G_APPLICATION(app));
    }

    GtkApplication* app_ = nullptr;
    AppEvents events_;
    // Owns the windows; an entry lives from the end of open_main_window until on_destroy.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    // Set once, after a successful setup; at most one of this and `setup_failed_` becomes true.
    bool started_ = false;
    bool setup_failed_ = false;
};

} // namespace

std::unique_ptr<Desktop> make_gtk_desktop()
{
    return std::make_unique<GtkDesktop>();
}

} // namespace kelvane
