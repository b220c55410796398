/*
 * Keeps the game from running beside a maintenance run, and shows that run's progress in a small
 * GTK window. claim_instance() takes the program's name on the session bus, answering callers
 * there with a busy text, and then an exclusive lock on the data directory; both last as long as
 * the returned claim. run_progress_window() does the work on a thread while the main thread runs
 * GTK, and the two meet only through queued updates. It needs a successful open_display() first.
 */
#include "platform/maintenance.h"

#include "maintenance/data_lock.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace kelvane {

namespace {

// The interfaces a starting GApplication calls on the name's owner: its registration asks for
// the owner's actions first, and fails with the error it gets, which the start then reports.
constexpr const char* kInterfaces = R"(<node>
  <interface name='org.gtk.Actions'>
    <method name='List'><arg type='as' direction='out'/></method>
    <method name='Describe'><arg type='s' direction='in'/><arg type='(bgav)' direction='out'/></method>
    <method name='DescribeAll'><arg type='a{s(bgav)}' direction='out'/></method>
    <method name='Activate'>
      <arg type='s' direction='in'/><arg type='av' direction='in'/><arg type='a{sv}' direction='in'/>
    </method>
  </interface>
  <interface name='org.gtk.Application'>
    <method name='Activate'><arg type='a{sv}' direction='in'/></method>
    <method name='Open'><arg type='as' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>
    <method name='CommandLine'>
      <arg type='o' direction='in'/><arg type='aay' direction='in'/><arg type='a{sv}' direction='in'/>
      <arg type='i' direction='out'/>
    </method>
  </interface>
</node>)";

// holder_text() recognises another maintenance run by this name. on_call() spells the same text
// out, so the two must change together.
constexpr const char* kBusyError = "org.kelvane.desktop.Error.Busy";
// The bus then refuses a taken name at once and does not queue this process behind the owner.
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

// Turns "org.example.app" into "/org/example/app", the form of path under which a GApplication
// exports its objects.
std::string object_path(std::string_view app_id)
{
    std::string path = "/" + std::string(app_id);
    std::ranges::replace(path, '.', '/');
    return path;
}

// Takes over the caller's reference to the connection and drops it at the end. The private main
// context lets the serving thread answer calls while the main thread is busy or has no loop.
class BusClaim final : public InstanceClaim {
public:
    BusClaim(GDBusConnection* connection, std::string app_id, std::string busy_text)
        : connection_(connection)
        , app_id_(std::move(app_id))
        , busy_text_(std::move(busy_text))
        , context_(g_main_context_new())
    {
    }

    ~BusClaim() override
    {
        // The name goes first, while the thread still answers; the other way round, a starting
        // game could find an owner that does not reply.
        if (owned_) {
            GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", app_id_.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply)
                g_variant_unref(reply);
        }
        if (thread_.joinable()) {
            // Set before the wakeup: the loop in serve() may be blocked in its context and tests
            // the flag only after an iteration returns. The thread is joined even when
            // registration failed, as it is still joinable then.
            stop_ = true;
            g_main_context_wakeup(context_);
            thread_.join();
        }
        g_main_context_unref(context_);
        g_object_unref(connection_);
    }

    BusClaim(const BusClaim&) = delete;
    BusClaim& operator=(const BusClaim&) = delete;

    // Registers the answering object on a thread of its own, then asks for the name. Refused:
    // `running_text`, or the text of the maintenance run that holds the name.
    std::expected<void, std::string> take(const std::string& running_text)
    {
        std::promise<std::optional<std::string>> registered;
        auto done = registered.get_future();
        thread_ = std::thread([this, &registered] { serve(registered); });
        // Waits until the objects are registered, so whoever finds the name owned also finds
        // something that answers. A text here means that registration failed and the name is not
        // asked for.
        if (auto failure = done.get())
            return std::unexpected(*failure);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", app_id_.c_str(), kDoNotQueue),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            auto text = fmt::format("cannot take the program's name on the session bus: {}", error->message);
            g_error_free(error);
            return std::unexpected(text);
        }
        std::uint32_t answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // Remembered for the destructor, which must not release a name that belongs to another
        // process.
        owned_ = answer == kPrimaryOwner;
        if (!owned_)
            return std::unexpected(holder_text().value_or(running_text));
        return {};
    }

private:
    // The name's owner answers as a starting game would ask it: another maintenance run answers
    // with its own busy text.
    std::optional<std::string> holder_text()
    {
        GError* error = nullptr;
        // Must not start the program just to ask it, hence NO_AUTO_START; an owner that hangs
        // costs at most five seconds.
        GVariant* reply = g_dbus_connection_call_sync(connection_, app_id_.c_str(), object_path(app_id_).c_str(),
            "org.gtk.Actions", "DescribeAll", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        if (reply) {
            // A proper reply means an ordinary running instance, so take() falls back to its own
            // running text.
            g_variant_unref(reply);
            return std::nullopt;
        }
        std::optional<std::string> text;
        // Null for local failures such as a timeout; these also end in the running text.
        gchar* remote = g_dbus_error_get_remote_error(error);
        if (remote && std::string_view(remote) == kBusyError) {
            // Removes the prefix with the error name that GDBus puts before the message, leaving
            // the other run's busy text alone.
            g_dbus_error_strip_remote_error(error);
            text = error->message;
        }
        g_free(remote);
        g_error_free(error);
        return text;
    }

    void serve(std::promise<std::optional<std::string>>& registered)
    {
        // GDBus delivers calls to the context that is the thread's default at registration, so
        // this must precede register_object.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, &error);
        std::vector<guint> ids;
        std::optional<std::string> failure;
        if (!node) {
            failure = error->message;
            g_error_free(error);
        } else {
            static const GDBusInterfaceVTable vtable{&BusClaim::on_call, nullptr, nullptr, {}};
            const auto path = object_path(app_id_);
            // The array ends with a null pointer. The first failure stops the loop, and the ids
            // gathered so far are still unregistered below.
            for (GDBusInterfaceInfo** info = node->interfaces; *info && !failure; ++info) {
                guint id = g_dbus_connection_register_object(
                    connection_, path.c_str(), *info, &vtable, this, nullptr, &error);
                if (id == 0) {
                    failure = error->message;
                    g_error_free(error);
                    error = nullptr;
                } else {
                    ids.push_back(id);
                }
            }
            g_dbus_node_info_unref(node);
        }
        const bool ok = !failure;
        registered.set_value(std::move(failure));
        // Blocks until a call arrives or the destructor wakes the context. After a failure the
        // loop is skipped and the thread ends.
        while (ok && !stop_)
            g_main_context_iteration(context_, TRUE);
        for (guint id : ids)
            g_dbus_connection_unregister_object(connection_, id);
        g_main_context_pop_thread_default(context_);
    }

    // Every method gets the same error, whatever its arguments. Runs on the serving thread;
    // `busy_text_` does not change after construction, so it needs no lock.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
        GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<BusClaim*>(data);
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.kelvane.desktop.Error.Busy", self->busy_text_.c_str());
    }

    GDBusConnection* connection_;
    std::string app_id_;
    std::string busy_text_;
    GMainContext* context_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool owned_ = false;
};

// Members are destroyed in reverse order: the lock is released first, while the bus name still
// answers, and then the name.
class Claim final : public InstanceClaim {
public:
    std::unique_ptr<BusClaim> bus;
    std::optional<DataDirLock> lock;
};

} // namespace

std::expected<std::unique_ptr<InstanceClaim>, std::string> claim_instance(std::string_view app_id,
    const std::filesystem::path& data_dir, std::string busy_text, const std::string& running_text)
{
    // Each error return below destroys this claim, so a bus name already taken is given back when
    // the lock is refused.
    auto claim = std::make_unique<Claim>();
    // Without a session bus the lock below is the only claim, as it is for a game started there.
    if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        claim->bus = std::make_unique<BusClaim>(connection, std::string(app_id), std::move(busy_text));
        if (auto owned = claim->bus->take(running_text); !owned)
            return std::unexpected(owned.error());
    }
    auto lock = DataDirLock::take(data_dir, DataDirLock::Kind::Exclusive);
    // The lock is held elsewhere, for instance by a game that the session bus did not reveal.
    if (!lock && lock.error() == std::errc::resource_unavailable_try_again)
        return std::unexpected(running_text);
    // A data directory that does not exist yet has nothing a game could be serving.
    if (!lock && lock.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("cannot lock {}: {}", data_dir.string(), lock.error().message()));
    // Empty only when the directory does not exist; the claim then rests on the bus name, if there
    // is a bus.
    if (lock)
        claim->lock.emplace(std::move(*lock));
    return claim;
}

// Returns false when no display can be opened, where gtk_init() would end the process.
bool open_display()
{
    return gtk_init_check(nullptr, nullptr);
}

namespace {

struct ProgressWindow {
    GtkWidget* window = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* close = nullptr;
    // Main thread only: set by the last update and read by the delete handler.
    bool finished = false;
};

// Made on the worker, freed by apply_update(). `target` points to a local of
// run_progress_window(), so the work must not report after it has returned.
struct Update {
    ProgressWindow* target;
    std::optional<double> fraction; // none: the work ended and `line` is its text
    std::string line;
};

gboolean apply_update(gpointer data)
{
    // Takes ownership, so the update is freed on both paths.
    std::unique_ptr<Update> update(static_cast<Update*>(data));
    auto& target = *update->target;
    if (update->fraction) {
        // Fractions outside the range are clamped: 1.2 shows a full bar, -0.1 an empty one.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(target.bar), std::clamp(*update->fraction, 0.0, 1.0));
        gtk_label_set_text(GTK_LABEL(target.label), update->line.c_str());
    } else {
        target.finished = true;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(target.bar), 1.0);
        gtk_label_set_text(GTK_LABEL(target.label), update->line.c_str());
        // Only now can the button be clicked and the loop be left.
        gtk_widget_set_sensitive(target.close, TRUE);
        gtk_widget_grab_focus(target.close);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

void run_progress_window(const std::string& title, std::function<std::string(const WindowProgress&)> work)
{
    ProgressWindow view;
    view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(view.window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(view.window), 460, -1);
    gtk_window_set_resizable(GTK_WINDOW(view.window), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(view.window), 16);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    view.label = gtk_label_new("Starting…");
    gtk_label_set_xalign(GTK_LABEL(view.label), 0.0);
    gtk_label_set_line_wrap(GTK_LABEL(view.label), TRUE);
    view.bar = gtk_progress_bar_new();
    view.close = gtk_button_new_with_mnemonic("_Close");
    gtk_widget_set_sensitive(view.close, FALSE);
    gtk_widget_set_halign(view.close, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(box), view.bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view.label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view.close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(view.window), box);
    g_signal_connect_swapped(view.close, "clicked", G_CALLBACK(gtk_main_quit), nullptr);
    // Files are being removed and written: the window stays until the work has ended.
    g_signal_connect(view.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        // TRUE in both cases: GTK must not destroy the window itself, since that happens after the
        // loop. Once the work has ended, closing just leaves the loop.
        if (!static_cast<ProgressWindow*>(data)->finished)
            return TRUE;
        gtk_main_quit();
        return TRUE;
    }),
        &view);
    gtk_widget_show_all(view.window);

    std::thread worker([&view, &work] {
        WindowProgress report = [&view](double fraction, std::string line) {
            // g_idle_add() may be called from any thread, unlike the GTK calls, which stay in
            // apply_update() on the main thread. Updates of equal priority run in the order
            // queued, so the final one comes last.
            g_idle_add(apply_update, new Update{&view, fraction, std::move(line)});
        };
        auto text = work(report);
        g_idle_add(apply_update, new Update{&view, std::nullopt, std::move(text)});
    });
    gtk_main();
    // The loop ends only after the final update, so the worker has nothing left but to return.
    // `view` and `work` are borrowed by it and must not go out of scope before this.
    worker.join();
    gtk_widget_destroy(view.window);
}

} // namespace kelvane
