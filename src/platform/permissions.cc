/*
 * Decides what a web view's page may do and keeps the player's answers between runs. A request is
 * first turned into a list of kinds, each kind is put to the policy together with whether the
 * game's page is the one showing, and the request is then allowed, denied or handed to a dialog.
 * The dialog's answer updates the shared in-memory state and is written to the file, so later
 * requests, state queries and notifications follow it. That state is loaded before the signal
 * handlers that use it are connected.
 */
#include "platform/permissions.h"

#include "lib/startup.h"
#include "logger/logger.h"
#include "platform/web_view.h"
#include "shell/shell.h"
#include "window/permission_policy.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

namespace {

// One heap object per view, passed as user data to the handlers below, so an answer given in the
// prompt is seen at once by queries and notifications. The view owns it through its object data.
struct Permissions {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // An empty path means that answers last only for this run, since save() then writes nothing.
    std::filesystem::path file;
    PlayerPermissions player;
    GtkWidget* prompt = nullptr; // the one prompt open, if any
};

// The kinds one request stands for (a microphone and a camera may come together).
std::vector<Permission> kinds_of(WebKitPermissionRequest* request)
{
    // The type checks run in turn and the first match decides, so a request of a type not listed
    // here falls through to Unknown and is left to the policy.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return {Permission::Notifications};
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // Screen capture arrives as a user media request too, so it is tested before microphone
        // and camera and returned as a kind of its own.
        if (webkit_user_media_permission_is_for_display_device(media))
            return {Permission::ScreenCapture};
        std::vector<Permission> kinds;
        if (webkit_user_media_permission_is_for_audio_device(media))
            kinds.push_back(Permission::Microphone);
        if (webkit_user_media_permission_is_for_video_device(media))
            kinds.push_back(Permission::Camera);
        // The list must not be empty: on_permission_request starts from Allow and only its loop
        // over the kinds can change that, so a request without kinds would be allowed.
        if (kinds.empty())
            kinds.push_back(Permission::Unknown);
        return kinds;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return {Permission::Geolocation};
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
        return {Permission::PointerLock};
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        return {Permission::ClipboardRead};
    if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request))
        return {Permission::MediaKeySystem};
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
        return {Permission::DeviceInfo};
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
        return {Permission::WebsiteDataAccess};
    if (WEBKIT_IS_INSTALL_MISSING_MEDIA_PLUGINS_PERMISSION_REQUEST(request))
        return {Permission::MediaPlugins};
    return {Permission::Unknown};
}

// Joins the names for the log and the prompt: the separator is added only once something is there,
// so one kind gives "a" and two give "a and b".
std::string names_of(const std::vector<Permission>& kinds)
{
    std::string names;
    for (const auto kind : kinds)
        names += (names.empty() ? "" : " and ") + std::string(permission_name(kind));
    return names;
}

// A failed write is only logged. The answer stays in memory and holds until the program ends.
void save(Permissions* permissions)
{
    if (permissions->file.empty())
        return;
    if (auto error = write_player_permissions(permissions->file, permissions->player))
        log_warn(targets::lib, "permissions: the player's answer was not saved: {}", error.message());
}

// What an open dialog needs to finish the request later. It is created in ask_player and deleted
// by on_prompt_response.
struct Prompt {
    Permissions* permissions;
    WebKitPermissionRequest* request; // owned reference
    std::vector<Permission> kinds;
};

// Finishes a request that ask_player left open: it remembers the answer, settles the request, then
// releases the request and the dialog. The unique_ptr takes over the Prompt, so it is freed on
// return, but the request's reference is a plain pointer and has to be dropped by hand.
void on_prompt_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<Prompt> prompt(static_cast<Prompt*>(data));
    auto* permissions = prompt->permissions;
    // Closing the dialog gives another response, such as GTK_RESPONSE_DELETE_EVENT. This request
    // is then denied but nothing is stored, so the player can be asked again.
    const bool answered = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT;
    // The page may have gone elsewhere while the player read the prompt.
    const bool allowed = response == GTK_RESPONSE_ACCEPT && committed_page(permissions->view).game_settled();
    if (answered) {
        // What is stored is the button pressed, not `allowed`: if the player accepts after the
        // page has changed, this request is denied while the acceptance is still remembered. A
        // request for two kinds stores the same answer for both.
        for (const auto kind : prompt->kinds)
            remember(permissions->player, kind, response == GTK_RESPONSE_ACCEPT);
        save(permissions);
    }
    log_info(targets::lib, "permissions: {} {} by the player{}", names_of(prompt->kinds),
        allowed ? "allowed" : "denied", answered ? "" : " (prompt closed)");
    if (allowed)
        webkit_permission_request_allow(prompt->request);
    else
        webkit_permission_request_deny(prompt->request);
    g_object_unref(prompt->request);
    // Cleared so that the next request can open a prompt; while it is set, requests that need the
    // player are denied.
    permissions->prompt = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Opens the dialog and returns without waiting for it; the request stays unanswered until
// on_prompt_response runs.
void ask_player(Permissions* permissions, WebKitPermissionRequest* request, std::vector<Permission> kinds)
{
    const std::string names = names_of(kinds);
    GtkWidget* dialog = gtk_message_dialog_new(permissions->window,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s asks to use %s", std::string(kProductName).c_str(), names.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
        "Your answer is remembered. It applies to the game only, never to pages that links lead to.");
    gtk_window_set_title(GTK_WINDOW(dialog), fmt::format("{}: permission", kProductName).c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
    // Enter does not allow by accident.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    permissions->prompt = dialog;
    // The answer comes after the signal handler has returned, so the request is kept alive with a
    // reference of its own.
    auto* prompt = new Prompt{permissions, WEBKIT_PERMISSION_REQUEST(g_object_ref(request)), std::move(kinds)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_prompt_response), prompt);
    gtk_widget_show(dialog);
}

// Settles the request at once, or passes it to ask_player when the policy leaves it to the player.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data)
{
    auto* permissions = static_cast<Permissions*>(data);
    auto kinds = kinds_of(request);
    const bool own = committed_page(view).game_settled();
    // One answer for the request: denied if any kind is, asked if any kind still is.
    PermissionAnswer answer = PermissionAnswer::Allow;
    // Deny ends the loop because nothing may override it, while AskPlayer lets it go on, as a
    // later kind may still be denied. For example, an allowed microphone with an undecided camera
    // gives one prompt for both, and an undecided microphone with a denied camera gives a denial
    // without a prompt.
    for (const auto kind : kinds) {
        const auto kind_answer = decide_permission(kind, own, permissions->player);
        if (kind_answer == PermissionAnswer::Deny) {
            answer = PermissionAnswer::Deny;
            break;
        }
        if (kind_answer == PermissionAnswer::AskPlayer)
            answer = PermissionAnswer::AskPlayer;
    }
    // A prompt at a time: a page does not stack them up.
    if (answer == PermissionAnswer::AskPlayer && permissions->prompt)
        answer = PermissionAnswer::Deny;
    switch (answer) {
    case PermissionAnswer::Allow:
        webkit_permission_request_allow(request);
        break;
    case PermissionAnswer::Deny:
        log_info(
            targets::lib, "permissions: {} denied{}", names_of(kinds), own ? "" : " to a page that is not the game's");
        webkit_permission_request_deny(request);
        break;
    case PermissionAnswer::AskPlayer:
        ask_player(permissions, request, std::move(kinds));
        break;
    }
    // TRUE tells WebKit that the request is taken care of, which also holds while the prompt is
    // still open.
    return TRUE;
}

// navigator.permissions.query() gets the same answers as a request would.
gboolean on_query(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer data)
{
    auto* permissions = static_cast<Permissions*>(data);
    const std::string_view name = webkit_permission_state_query_get_name(query);
    // A name that is not in the chain below stays Unknown, and the policy decides on that.
    Permission kind = Permission::Unknown;
    if (name == "notifications")
        kind = Permission::Notifications;
    else if (name == "microphone")
        kind = Permission::Microphone;
    else if (name == "camera")
        kind = Permission::Camera;
    else if (name == "geolocation")
        kind = Permission::Geolocation;
    else if (name == "clipboard-read")
        kind = Permission::ClipboardRead;
    switch (decide_permission(kind, committed_page(view).game_settled(), permissions->player)) {
    case PermissionAnswer::Allow:
        webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
        break;
    case PermissionAnswer::Deny:
        webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
        break;
    case PermissionAnswer::AskPlayer:
        webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_PROMPT);
        break;
    }
    return TRUE;
}

// The game's notifications as the desktop's own, once the player allowed them.
gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification, gpointer data)
{
    auto* permissions = static_cast<Permissions*>(data);
    // The stored answer is optional: an undecided one compares unequal to true, so it blocks the
    // notification just as a refusal does.
    if (!committed_page(view).game_settled() || permissions->player.notifications != true)
        return TRUE; // not shown
    GApplication* app = g_application_get_default();
    if (!app)
        return TRUE;
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    // A missing or empty title is replaced by the product name. The temporary string lives until
    // the end of the full expression, so its pointer is valid during the call.
    GNotification* shown = g_notification_new(title && *title ? title : std::string(kProductName).c_str());
    if (body && *body)
        g_notification_set_body(shown, body);
    // The id is built from WebKit's own, so 7 becomes "game-7". GIO replaces a shown notification
    // when another is sent under the same id.
    const std::string id = fmt::format("game-{}", webkit_notification_get_id(notification));
    g_application_send_notification(app, id.c_str(), shown);
    g_object_unref(shown);
    return TRUE;
}

// Tells the web context the stored notification answer when WebKit asks for its initial
// permissions. Without an answer it passes nothing, so the start page's origin is neither allowed
// nor refused in advance.
void on_initialize_notifications(WebKitWebContext* context, gpointer data)
{
    auto* permissions = static_cast<Permissions*>(data);
    if (!permissions->player.notifications)
        return;
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(std::string(kStartUrl).c_str());
    GList* origins = g_list_append(nullptr, origin);
    // The same one-element list is passed either as the allowed or as the refused origins.
    if (*permissions->player.notifications)
        webkit_web_context_initialize_notification_permissions(context, origins, nullptr);
    else
        webkit_web_context_initialize_notification_permissions(context, nullptr, origins);
    // g_list_free releases only the list's nodes, so the origin needs its own unref.
    g_list_free(origins);
    webkit_security_origin_unref(origin);
}

} // namespace

void answer_permission_requests(GtkWindow* window, WebKitWebView* view, std::filesystem::path file)
{
    auto* permissions = new Permissions{window, view, std::move(file), {}, nullptr};
    // Reads through the member, because `file` has been moved from by now.
    permissions->player = read_player_permissions(permissions->file);
    g_object_set_data_full(G_OBJECT(view), "kelvane-permissions", permissions,
        [](gpointer owned) { delete static_cast<Permissions*>(owned); });
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), permissions);
    g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query), permissions);
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), permissions);
    g_signal_connect(webkit_web_view_get_context(view), "initialize-notification-permissions",
        G_CALLBACK(on_initialize_notifications), permissions);
}

} // namespace kelvane::platform
