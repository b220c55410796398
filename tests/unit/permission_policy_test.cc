/*
 * Checks the answers given to permission requests from a kind, whether the page belongs to the
 * game, and what the player said before. A fixed table covers the decision, a loop over the kinds
 * covers pages from elsewhere, and the last test follows answers from remember() through the
 * decision and a file on disk. PlayerPermissions carries the state between these steps: an unset
 * entry means not asked yet, which differs from false.
 */
#include "window/permission_policy.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using Answer = PermissionAnswer;
// Written out by hand, so a new Permission value is covered by the loop over this array only once
// it is added here; the table below needs its own row too.
constexpr Permission kAll[]
    = {Permission::Notifications, Permission::Microphone, Permission::Camera, Permission::ScreenCapture,
        Permission::Geolocation, Permission::PointerLock, Permission::ClipboardRead, Permission::MediaKeySystem,
        Permission::DeviceInfo, Permission::WebsiteDataAccess, Permission::MediaPlugins, Permission::Unknown};

TEST(PermissionPolicy, TheTable)
{
    // One row holds the three answers for a page of the game. Only kinds that can be asked differ
    // between columns: Camera goes AskPlayer, Allow, Deny, while PointerLock and the refused kinds
    // ignore what is remembered.
    struct Case {
        Permission permission;
        Answer first; // nothing remembered
        Answer allowed; // the player allowed the kind before
        Answer denied; // the player denied it
    };
    const Case cases[] = {
        {Permission::Notifications, Answer::AskPlayer, Answer::Allow, Answer::Deny},
        {Permission::Microphone, Answer::AskPlayer, Answer::Allow, Answer::Deny},
        {Permission::Camera, Answer::AskPlayer, Answer::Allow, Answer::Deny},
        {Permission::PointerLock, Answer::Allow, Answer::Allow, Answer::Allow},
        {Permission::ScreenCapture, Answer::Deny, Answer::Deny, Answer::Deny},
        {Permission::Geolocation, Answer::Deny, Answer::Deny, Answer::Deny},
        {Permission::ClipboardRead, Answer::Deny, Answer::Deny, Answer::Deny},
        {Permission::MediaKeySystem, Answer::Deny, Answer::Deny, Answer::Deny},
        {Permission::DeviceInfo, Answer::Deny, Answer::Deny, Answer::Deny},
        {Permission::WebsiteDataAccess, Answer::Deny, Answer::Deny, Answer::Deny},
        {Permission::MediaPlugins, Answer::Deny, Answer::Deny, Answer::Deny},
        {Permission::Unknown, Answer::Deny, Answer::Deny, Answer::Deny},
    };
    const PlayerPermissions allowed{true, true, true};
    const PlayerPermissions denied{false, false, false};
    for (const auto& c : cases) {
        SCOPED_TRACE(permission_name(c.permission));
        EXPECT_EQ(decide_permission(c.permission, true, {}), c.first);
        EXPECT_EQ(decide_permission(c.permission, true, allowed), c.allowed);
        EXPECT_EQ(decide_permission(c.permission, true, denied), c.denied);
    }
}

TEST(PermissionPolicy, PagesFromElsewhereAreDeniedWithoutAPrompt)
{
    // Even a kind the player allowed for the game: the answer was for the game.
    const PlayerPermissions allowed{true, true, true};
    // Even PointerLock, which needs no answer from the player on the game's own page, must be
    // denied here, so the origin has to be decided before the kind.
    for (const auto permission : kAll) {
        EXPECT_EQ(decide_permission(permission, false, {}), Answer::Deny) << permission_name(permission);
        EXPECT_EQ(decide_permission(permission, false, allowed), Answer::Deny) << permission_name(permission);
    }
}

TEST(PermissionPolicy, AnswersAreRememberedPerKind)
{
    PlayerPermissions player;
    remember(player, Permission::Microphone, true);
    EXPECT_EQ(decide_permission(Permission::Microphone, true, player), Answer::Allow);
    // Camera still asks although Microphone was just allowed: one answer must not spill over to
    // another kind.
    EXPECT_EQ(decide_permission(Permission::Camera, true, player), Answer::AskPlayer);
    remember(player, Permission::Camera, false);
    remember(player, Permission::Geolocation, true); // not a kind that is asked: no effect
    EXPECT_EQ(decide_permission(Permission::Geolocation, true, player), Answer::Deny);

    testing::TempDir dir;
    const auto file = dir.path() / "permissions.json";
    // The file does not exist yet, and that reads as nothing answered rather than as a failure.
    EXPECT_EQ(read_player_permissions(file), PlayerPermissions{});
    // The result tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(write_player_permissions(file, player));
    EXPECT_EQ(read_player_permissions(file), player);

    // Read leniently: a damaged entry is one not asked yet.
    const auto lenient = parse_player_permissions(R"({"microphone": "yes", "camera": false, "geolocation": true})");
    // The third member is the camera, kept as false. "yes" is a string and not a boolean, so the
    // microphone stays unset, and the geolocation entry is ignored.
    EXPECT_EQ(lenient, (PlayerPermissions{std::nullopt, std::nullopt, false}));
    // Text cut off in the middle of a value is no JSON at all, so the whole document falls back to
    // nothing answered.
    EXPECT_EQ(parse_player_permissions("{\"camera\": tr"), PlayerPermissions{});
}

} // namespace
} // namespace kelvane
