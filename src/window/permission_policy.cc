/*
 * Decides what a page's request for a permission gets, and keeps the player's yes or no for the
 * kinds that are asked. decide_permission looks up earlier answers through remembered; a new
 * answer enters through remember, which changes the struct in memory alone, so it outlasts the
 * program once write_player_permissions has succeeded. An empty optional means "not asked yet" all
 * the way from the file to the decision.
 */
#include "window/permission_policy.h"

#include "runtime/files.h"

#include <nlohmann/json.hpp>

namespace kelvane {

PermissionAnswer decide_permission(Permission permission, bool own_origin, const PlayerPermissions& player)
{
    // Comes before the stored answers, so that a yes given to the game does not extend to another
    // page.
    if (!own_origin)
        return PermissionAnswer::Deny;
    switch (permission) {
    case Permission::Notifications:
    case Permission::Microphone:
    case Permission::Camera: {
        const auto answer = remembered(player, permission);
        if (!answer)
            return PermissionAnswer::AskPlayer;
        return *answer ? PermissionAnswer::Allow : PermissionAnswer::Deny;
    }
    // A game locks the pointer from a click; Escape and a change of focus release it.
    case Permission::PointerLock:
        return PermissionAnswer::Allow;
    // The player's own paste (Ctrl+V) reaches the page as a paste event without asking.
    case Permission::ClipboardRead:
    case Permission::ScreenCapture:
    case Permission::Geolocation:
    case Permission::MediaKeySystem:
    case Permission::DeviceInfo:
    case Permission::WebsiteDataAccess:
    case Permission::MediaPlugins:
    case Permission::Unknown:
        return PermissionAnswer::Deny;
    }
    // A kind without a case above ends here and is denied.
    return PermissionAnswer::Deny;
}

// The kinds here must match those decide_permission looks up: one missing would come back as
// nullopt and be asked about again each time, whatever the player had said.
std::optional<bool> remembered(const PlayerPermissions& player, Permission permission)
{
    switch (permission) {
    case Permission::Notifications:
        return player.notifications;
    case Permission::Microphone:
        return player.microphone;
    case Permission::Camera:
        return player.camera;
    default:
        return std::nullopt;
    }
}

void remember(PlayerPermissions& player, Permission permission, bool allowed)
{
    switch (permission) {
    case Permission::Notifications:
        player.notifications = allowed;
        break;
    case Permission::Microphone:
        player.microphone = allowed;
        break;
    case Permission::Camera:
        player.camera = allowed;
        break;
    // An answer for a kind that is not asked is dropped silently.
    default:
        break;
    }
}

std::string_view permission_name(Permission permission)
{
    switch (permission) {
    case Permission::Notifications:
        return "notifications";
    case Permission::Microphone:
        return "microphone";
    case Permission::Camera:
        return "camera";
    case Permission::ScreenCapture:
        return "screen capture";
    case Permission::Geolocation:
        return "location";
    case Permission::PointerLock:
        return "pointer lock";
    case Permission::ClipboardRead:
        return "clipboard read";
    case Permission::MediaKeySystem:
        return "media key system";
    case Permission::DeviceInfo:
        return "device names";
    case Permission::WebsiteDataAccess:
        return "storage access";
    case Permission::MediaPlugins:
        return "media plugin installation";
    case Permission::Unknown:
        return "unknown";
    }
    return "unknown";
}

PlayerPermissions parse_player_permissions(std::string_view text)
{
    PlayerPermissions player;
    // With exceptions off, damaged or empty text gives a discarded value, which is no object.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return player;
    // Takes booleans alone: "camera": 1 counts as not asked, not as a yes. Each field is judged by
    // itself, so a damaged one does not cost the others.
    auto field = [&json](const char* name) -> std::optional<bool> {
        const auto it = json.find(name);
        if (it == json.end() || !it->is_boolean())
            return std::nullopt;
        return it->get<bool>();
    };
    player.notifications = field("notifications");
    player.microphone = field("microphone");
    player.camera = field("camera");
    return player;
}

std::string player_permissions_json(const PlayerPermissions& player)
{
    // Made an object explicitly, since a default json value is null and would be written as such
    // when nothing has been answered. Kinds not asked yet are left out, which keeps them apart
    // from a stored false.
    nlohmann::json json = nlohmann::json::object();
    if (player.notifications)
        json["notifications"] = *player.notifications;
    if (player.microphone)
        json["microphone"] = *player.microphone;
    if (player.camera)
        json["camera"] = *player.camera;
    return json.dump(2) + "\n";
}

PlayerPermissions read_player_permissions(const std::filesystem::path& file)
{
    // Far larger than any answers: not read as such, nor read at all.
    const auto bytes = read_whole_file(file, kLargestPermissionsFile);
    // Without content the player is asked again; nothing is taken as a refusal.
    if (!bytes)
        return {};
    return parse_player_permissions(*bytes);
}

std::error_code write_player_permissions(const std::filesystem::path& file, const PlayerPermissions& player)
{
    // The directory has to exist before the file can be written in it; an error here leaves the
    // file untouched.
    if (auto made = make_directories(file.parent_path()))
        return made;
    return write_file_durably(file, player_permissions_json(player));
}

} // namespace kelvane
