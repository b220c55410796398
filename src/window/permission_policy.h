#pragma once
// What the window answers when a page asks for a permission: the policy table, and the player's
// remembered answers with their small file in the data directory. Toolkit-free; the policy is
// pure, the file functions block briefly and may be called from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane {

enum class Permission {
    Notifications,
    Microphone,
    Camera,
    ScreenCapture,
    Geolocation,
    PointerLock,
    ClipboardRead, // a read by script, not the player's own paste
    MediaKeySystem,
    DeviceInfo, // the names of microphones and cameras
    WebsiteDataAccess, // storage access for a frame of another site
    MediaPlugins,
    Unknown,
};

enum class PermissionAnswer { Allow, Deny, AskPlayer };

// The player's answers so far; none: not asked yet.
struct PlayerPermissions {
    std::optional<bool> notifications;
    std::optional<bool> microphone;
    std::optional<bool> camera;

    bool operator==(const PlayerPermissions&) const = default;
};

// The answer for one kind. `own_origin`: the page asking is the program's own page, in the main
// frame or a frame of its own origin; every other page is denied without a prompt.
[[nodiscard]] PermissionAnswer decide_permission(
    Permission permission, bool own_origin, const PlayerPermissions& player);

// The player's remembered answer for a kind that is asked (none for any other kind).
[[nodiscard]] std::optional<bool> remembered(const PlayerPermissions& player, Permission permission);
void remember(PlayerPermissions& player, Permission permission, bool allowed);

[[nodiscard]] std::string_view permission_name(Permission permission);

// A permissions.json larger than this is not read: it holds no answers the program wrote.
inline constexpr std::size_t kLargestPermissionsFile = 64 * 1024;

// Read leniently (an absent, damaged, unknown or oversized entry is not asked yet); written whole
// or not at all.
[[nodiscard]] PlayerPermissions parse_player_permissions(std::string_view text);
[[nodiscard]] std::string player_permissions_json(const PlayerPermissions& player);
[[nodiscard]] PlayerPermissions read_player_permissions(const std::filesystem::path& file);
[[nodiscard]] std::error_code write_player_permissions(
    const std::filesystem::path& file, const PlayerPermissions& player);

} // namespace kelvane
