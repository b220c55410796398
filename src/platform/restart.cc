#include "platform/restart.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvane {

namespace {

constexpr int kBusTimeoutMs = 5000;

// Gives up the application's well-known name and waits for the bus to confirm, so that the new
// process, not this one, answers to the name from its first start-up on.
void release_bus_name(GApplication* app)
{
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    const char* id = g_application_get_application_id(app);
    if (!bus || !id)
        return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kBusTimeoutMs, nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    if (error)
        g_error_free(error);
}

// Only standard input, output and error reach the new program: the display connection, the bus
// and the web engine's sockets close with the exec.
void close_on_exec_above_stderr()
{
    if (::syscall(SYS_close_range, 3U, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return;
    const int own = ::dirfd(directory);
    while (dirent* entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own)
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(directory);
}

class GtkRestart final : public Restart {
public:
    void end_loop() override
    {
        g_main_context_invoke(
            nullptr,
            [](gpointer) -> gboolean {
                if (auto* app = g_application_get_default())
                    g_application_quit(app);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    std::string replace_process(const std::filesystem::path& program) override
    {
        if (auto* app = g_application_get_default())
            release_bus_name(app);
        close_on_exec_above_stderr();
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        return fmt::format("{}: {}", path, std::strerror(errno));
    }
};

} // namespace

std::unique_ptr<Restart> make_gtk_restart()
{
    return std::make_unique<GtkRestart>();
}

} // namespace kelvane
