#include "protocol/router.h"

#include "assets/assets.h"
#include "client/client.h"
#include "protocol/responses.h"
#include "protocol/uri.h"
#include "runtime/join.h"
#include "shell/shell.h"
#include "json/json.h"

#include <algorithm>
#include <ranges>

namespace kelvane {

namespace {

constexpr std::string_view kAssetPrefix = "/assets/v1/";
constexpr std::string_view kDefaultAssetBase = "/assets/v1";

bool has_parent_segment(std::string_view decoded)
{
    for (auto segment : std::views::split(decoded, '/'))
        if (std::string_view(segment.begin(), segment.end()) == "..")
            return true;
    return false;
}

// While the view shows a page of another origin, the game is not running: the only request that
// page may make of the scheme is a navigation back to one of the game's pages. WebKit marks the
// loads of documents, and only those, with Upgrade-Insecure-Requests; a script cannot add that
// header without making a CORS request, which carries its Origin. Nothing it may ask for reaches
// the game server, downloads an asset or changes the stamp.
bool navigation_to_game_page(const Request& request, std::string_view decoded)
{
    if (request.method != "GET" || !find_header(request.headers, "upgrade-insecure-requests"))
        return false;
    if (decoded.starts_with("/api/") || decoded.starts_with("/assets/"))
        return false;
    auto name = decoded.substr(decoded.rfind('/') + 1);
    return name.find('.') == std::string_view::npos || name.ends_with(".html");
}

// The game's requests name its own pages (or its blobs' workers) as their referrer, or none.
bool is_own_referrer(std::string_view referrer)
{
    if (referrer.starts_with("blob:"))
        referrer.remove_prefix(5);
    return referrer.starts_with(kOwnOrigin)
        && (referrer.size() == kOwnOrigin.size() || referrer[kOwnOrigin.size()] == '/');
}

bool is_visible_header_value(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

Task<Response> api_route(Shell& shell, Request request, std::string path_and_query)
{
    std::optional<std::string> content_type;
    if (auto header = find_header(request.headers, "content-type"); header && is_visible_header_value(*header))
        content_type = std::string(*header);
    std::optional<Bytes> body;
    if (!request.body.empty())
        body = std::move(request.body);
    auto answer = co_await shell.net->forward(request.method, std::move(path_and_query), content_type, body);
    if (!answer)
        co_return text_response(502, answer.error());
    auto status = answer->status >= 100 && answer->status <= 999 ? answer->status : std::uint16_t{502};
    co_return make_response(status, answer->content_type.value_or("application/octet-stream"),
        cache_policy::never_store, std::move(answer->body));
}

Task<Response> version_route(std::shared_ptr<Shell> shell)
{
    auto fetched = co_await shell->net->get_fresh("/version.json", shell->timing.version_timeout);
    if (!fetched)
        co_return text_response(503, "offline");
    if (auto document = json::parse(*fetched)) {
        const auto& root = document->root();
        if (root.is_object()) {
            if (auto assets = root.find("assets"); assets != root.end() && assets->is_string())
                co_await set_stamp(shell, assets->get<std::string>());
        }
    }
    co_return make_response(200, "application/json", cache_policy::never_store, std::move(*fetched));
}

Task<Response> asset_route(std::shared_ptr<Shell> shell, std::string_view decoded)
{
    auto rest = decoded.substr(kAssetPrefix.size());
    std::optional<std::string> stamp;
    std::string asset_path(rest);
    if (rest.starts_with("s.")) {
        if (auto slash = rest.find('/', 2); slash != std::string_view::npos) {
            auto candidate = rest.substr(2, slash - 2);
            if (is_valid_stamp(candidate)) {
                stamp = std::string(candidate);
                asset_path = std::string(rest.substr(slash + 1));
            }
        }
    }
    auto policy = stamp ? cache_policy::long_term : cache_policy::revalidate;
    auto content_type = content_type_for(asset_path);
    auto result = co_await resolve_asset(shell, std::move(stamp), std::move(asset_path), false);
    switch (result.kind) {
    case AssetResult::Kind::Found:
        co_return make_response(200, content_type, policy, std::move(result.bytes));
    case AssetResult::Kind::NotFound:
        co_return text_response(404, "not found");
    case AssetResult::Kind::DownloadFailed:
        break;
    }
    co_return text_response(502, "download failed");
}

Task<Response> config_route(std::shared_ptr<Shell> shell, std::shared_ptr<const Files> build)
{
    json::Value config = json::Value::object();
    if (auto bytes = co_await client_file(shell, build, "config.json")) {
        if (auto document = json::parse(*bytes))
            config = std::move(*document).take_root();
    }
    if (config.is_object()) {
        config["gatewayUrl"] = websocket_origin(shell->net->origin()) + "/ws";
        if (!config.contains("assetBase"))
            config["assetBase"] = kDefaultAssetBase;
        if (!config.contains("serverName"))
            config["serverName"] = kProductName;
        config["desktop"] = json::Value{{"version", kVersion}};
    }
    co_return make_response(200, "application/json", cache_policy::never_store, json::write(config));
}

Task<Response> serve_from_build(std::shared_ptr<Shell> shell, std::shared_ptr<const Files> build, std::string decoded)
{
    const auto& origin = shell->net->origin();
    if (!build)
        co_return html_response(origin, offline_page());
    if (decoded == "/config.json")
        co_return co_await config_route(shell, build);
    auto first = decoded.find_first_not_of('/');
    std::string name = first == std::string::npos ? std::string() : decoded.substr(first);
    // Dot-less paths the build does not list are routes of the single-page application.
    if (!build->files.contains(name) && name.find('.') == std::string::npos)
        name = "index.html";
    auto bytes = co_await client_file(shell, build, name);
    if (!bytes) {
        if (name == "index.html")
            co_return html_response(origin, offline_page());
        co_return text_response(404, "not found");
    }
    if (name.ends_with(".html"))
        co_return html_response(origin, std::move(*bytes));
    auto policy = name.starts_with("assets/") ? cache_policy::long_term : cache_policy::revalidate;
    co_return make_response(200, content_type_for(name), policy, std::move(*bytes));
}

Task<std::shared_ptr<const Files>> check_then_current(std::shared_ptr<Shell> shell)
{
    co_await check_build(shell);
    co_return co_await shell->client.current_build();
}

// The check started at start-up, once; later requests start their own.
std::optional<JoinHandle<std::shared_ptr<const Files>>> take_first_check(Shell& shell)
{
    std::lock_guard lock(shell.first_check_mutex);
    return std::exchange(shell.first_check, std::nullopt);
}

Task<Response> index_route(std::shared_ptr<Shell> shell, std::string decoded)
{
    // The check is never cancelled: a build it installs after the wait below serves later requests.
    auto first = take_first_check(*shell);
    auto check = first ? std::move(*first) : spawn(shell->runtime.executor(), check_then_current(shell));
    auto build = co_await shell->client.current_build();
    if (build) {
        auto outcome = co_await check.join_for(shell->timing.index_wait);
        if (outcome)
            build = *outcome;
        else
            build = co_await shell->client.current_build();
    } else {
        auto outcome = co_await check.join();
        build = outcome ? *outcome : nullptr;
    }
    co_return co_await serve_from_build(shell, std::move(build), std::move(decoded));
}

Task<Response> route(std::shared_ptr<Shell> shell, Request request)
{
    auto target = split_uri(request.uri);
    auto decoded = decode_path(target.path);
    if (request.initiator == Initiator::OtherPage && !navigation_to_game_page(request, decoded))
        co_return text_response(403, "forbidden");
    // WebKit sends no Origin on most requests to a custom scheme, but a Referer on some (fetches,
    // document loads): one of another origin marks a request that the game did not make.
    if (auto referrer = find_header(request.headers, "referer");
        referrer && !is_own_referrer(*referrer) && !navigation_to_game_page(request, decoded))
        co_return text_response(403, "forbidden");
    // Another origin (a remote page shown in the view, a sandboxed document) may not make the
    // program download, set the stamp or call the game server with the player's session.
    if (auto origin = find_header(request.headers, "origin"); origin && *origin != kOwnOrigin)
        co_return text_response(403, "forbidden");
    if (request.body_too_large || request.body.size() > kLargestRequestBody)
        co_return text_response(413, "request body too large");
    if (has_parent_segment(decoded))
        co_return text_response(400, "bad path");
    if (decoded.size() >= 5 && decoded.starts_with("/api/"))
        co_return co_await api_route(*shell, std::move(request), std::move(target.path_and_query));
    if (request.method != "GET" && request.method != "HEAD")
        co_return text_response(405, "method not allowed");
    if (decoded == "/version.json")
        co_return co_await version_route(shell);
    if (decoded.starts_with(kAssetPrefix))
        co_return co_await asset_route(shell, decoded);
    if (decoded == "/" || decoded == "/index.html")
        co_return co_await index_route(shell, std::move(decoded));
    auto build = co_await shell->client.current_build();
    co_return co_await serve_from_build(shell, std::move(build), std::move(decoded));
}

} // namespace

Task<Response> handle_request(std::shared_ptr<Shell> shell, Request request)
{
    auto origin = shell->net->origin();
    co_return with_resource_policy(co_await route(std::move(shell), std::move(request)), origin);
}

void start_first_check(std::shared_ptr<Shell> shell)
{
    auto check = spawn(shell->runtime.executor(), check_then_current(shell));
    std::lock_guard lock(shell->first_check_mutex);
    shell->first_check.emplace(std::move(check));
}

} // namespace kelvane
