#include "assets/assets.h"
#include "protocol/responses.h"
#include "protocol/router.h"
#include "protocol/uri.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace kelvane {
namespace {

using testing::ShellHarness;

std::string header(const Response& response, std::string_view name)
{
    return std::string(find_header(response.headers, name).value_or("<none>"));
}

std::vector<std::string> header_names(const Response& response)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers)
        names.push_back(name);
    return names;
}

struct RouteCase {
    std::string method;
    std::string path;
    std::uint16_t status;
    std::string content_type;
    std::string cache_control;
    std::optional<std::string> body; // exact body, when it matters
};

// The URL space, with a current build and a current stamp in place.
TEST(Router, UrlSpace)
{
    ShellHarness harness;
    const auto& game = harness.game;
    ASSERT_EQ(harness.get("/").status, 200);
    ASSERT_EQ(harness.get("/version.json").status, 200);
    const std::string html = "text/html; charset=utf-8";
    const std::string text = "text/plain; charset=utf-8";
    const std::string js = "text/javascript; charset=utf-8";
    const std::string long_term = "public, max-age=31536000, immutable";
    // Unlisted assets: one whose manifest shard has to be read to know it, one whose slot is empty.
    const auto unlisted_in_shard = testing::unlisted_in_slot_of(game, "img/hero.png", "img/missing");
    const auto unlisted_no_shard = testing::unlisted_in_empty_slot(game, "missing");

    const std::vector<RouteCase> cases = {
        {"GET", "/assets/../secret", 400, text, "no-store", "bad path"},
        {"GET", "/a/%2E%2E/b", 400, text, "no-store", "bad path"},
        {"GET", "/a/%2e%2e%2fb", 400, text, "no-store", "bad path"},
        {"GET", "/x/..", 400, text, "no-store", "bad path"},
        {"POST", "/api/../index.html", 400, text, "no-store", "bad path"},
        {"GET", "/a/..b", 404, text, "no-store", "not found"},
        {"GET", "/a/./b", 404, text, "no-store", "not found"},
        {"POST", "/index.html", 405, text, "no-store", "method not allowed"},
        {"OPTIONS", "/", 405, text, "no-store", "method not allowed"},
        {"get", "/app.js", 405, text, "no-store", "method not allowed"},
        {"GET", "/api", 200, html, "no-cache", game.client.at("index.html")},
        {"GET", "/", 200, html, "no-cache", game.client.at("index.html")},
        {"HEAD", "/", 200, html, "no-cache", game.client.at("index.html")},
        {"GET", "/index.html?v=2", 200, html, "no-cache", game.client.at("index.html")},
        {"GET", "/settings/audio", 200, html, "no-cache", game.client.at("index.html")},
        {"GET", "//", 200, html, "no-cache", game.client.at("index.html")},
        {"GET", "/app.js", 200, js, "no-cache", game.client.at("app.js")},
        {"GET", "/app.js?x=1#frag", 200, js, "no-cache", game.client.at("app.js")},
        {"HEAD", "/app.js", 200, js, "no-cache", game.client.at("app.js")},
        {"GET", "/assets/logo.png", 200, "image/png", long_term, game.client.at("assets/logo.png")},
        {"GET", "/data", 200, "application/octet-stream", "no-cache", game.client.at("data")},
        {"GET", "/missing.js", 404, text, "no-store", "not found"},
        {"GET", "/nul%00.js", 404, text, "no-store", "not found"},
        {"GET", "/%FF%FE.js", 404, text, "no-store", "not found"},
        {"GET", "/version.json?x", 200, "application/json", "no-store", std::nullopt},
        {"GET", "/assets/v1/s.s1/img/hero.png", 200, "image/png", long_term, game.assets.at("img/hero.png")},
        {"HEAD", "/assets/v1/s.s1/img/tile.png", 200, "image/png", long_term, game.assets.at("img/tile.png")},
        {"GET", "/assets/v1/s.s1/sounds/a%20b.ogg", 200, "audio/ogg", long_term, game.assets.at("sounds/a b.ogg")},
        {"GET", "/assets/v1/img/hero.png", 200, "image/png", "no-cache", game.assets.at("img/hero.png")},
        {"GET", "/assets/v1/img/hero.png?cache=bust", 200, "image/png", "no-cache", game.assets.at("img/hero.png")},
        {"GET", "/assets/v1/s.S1/img/hero.png", 404, text, "no-store", "not found"},
        {"GET", "/assets/v1/s.0123456789abcdefg/img/hero.png", 404, text, "no-store", "not found"},
        {"GET", "/assets/v1/s./img/hero.png", 404, text, "no-store", "not found"},
        {"GET", "/assets/v1/s.s1/" + unlisted_in_shard, 404, text, "no-store", "not found"},
        {"GET", "/assets/v1/s.s1/" + unlisted_no_shard, 404, text, "no-store", "not found"},
        {"POST", "/assets/v1/s.s1/img/hero.png", 405, text, "no-store", "method not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto response = harness.request(Request{c.method, "kelvane://localhost" + c.path, {}, {}});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header(response, "content-type"), c.content_type);
        EXPECT_EQ(header(response, "cache-control"), c.cache_control);
        if (c.body) {
            EXPECT_EQ(response.body, *c.body);
        }
        std::vector<std::string> expected_headers{"content-type", "cache-control"};
        if (c.content_type == html)
            expected_headers.push_back("content-security-policy");
        expected_headers.push_back("x-content-type-options");
        if (c.content_type != html)
            expected_headers.push_back("content-security-policy");
        EXPECT_EQ(header_names(response), expected_headers);
        EXPECT_EQ(header(response, "x-content-type-options"), "nosniff");
        // Only the HTML route and scripts (which a worker may run) get the page's policy.
        EXPECT_EQ(header(response, "content-security-policy"),
            c.content_type == html || c.content_type == js ? content_security_policy(harness.server.origin())
                                                           : std::string(sandboxed_policy));
    }
    EXPECT_EQ(header(harness.get("/"), "content-security-policy"), content_security_policy(harness.server.origin()));
}

TEST(Router, ApiCallsPassThroughUnchanged)
{
    ShellHarness harness;
    Request post{
        "POST", "kelvane://localhost/api/login?y=%20&z", {{"Content-Type", "application/json"}}, R"({"user":"a"})"};
    auto response = harness.request(post);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "cache-control"), "no-store");
    auto echo = nlohmann::json::parse(response.body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["path"], "/api/login?y=%20&z");
    EXPECT_EQ(echo["contentType"], "application/json");
    EXPECT_EQ(echo["sha256"], digest(post.body));

    auto options = harness.request(Request{"OPTIONS", "kelvane://localhost/api/login", {}, {}});
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(nlohmann::json::parse(options.body)["method"], "OPTIONS");

    // A content type with a control character is not passed on; an empty body is sent as none.
    auto odd = harness.request(Request{"PUT", "kelvane://localhost/api/x",
        {{"content-type",
            "a\x01"
            "b"}},
        {}});
    EXPECT_TRUE(nlohmann::json::parse(odd.body)["contentType"].is_null());

    auto invalid = harness.request(Request{"GE T", "kelvane://localhost/api/x", {}, {}});
    EXPECT_EQ(invalid.status, 502);
    EXPECT_EQ(invalid.body, "invalid HTTP method");

    harness.server.add_fault({devserver::FaultKind::Status, "/api/gone", 404, {}, {}});
    auto gone = harness.request(Request{"GET", "kelvane://localhost/api/gone", {}, {}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(header(gone, "cache-control"), "no-store");

    harness.server.set_offline(true);
    auto offline = harness.request(Request{"GET", "kelvane://localhost/api/x", {}, {}});
    EXPECT_EQ(offline.status, 502);
    EXPECT_EQ(header(offline, "content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(offline.body.empty());
}

TEST(Router, ConfigIsCompletedInByteOrder)
{
    ShellHarness harness;
    auto gateway = websocket_origin(harness.server.origin()) + "/ws";
    ASSERT_EQ(harness.get("/").status, 200); // the page load that brings the build
    auto config = harness.get("/config.json");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(header(config, "content-type"), "application/json");
    EXPECT_EQ(header(config, "cache-control"), "no-store");
    EXPECT_EQ(config.body,
        R"({"assetBase":"/assets/v1","debug":true,"desktop":{"version":"0.1.4"},"gatewayUrl":")" + gateway
            + R"(","serverName":"Test"})");

    struct ConfigCase {
        std::string name;
        std::optional<std::string> config; // none: the build has no config.json
        std::string expected; // GATEWAY stands for the WebSocket address of that case's server
    };
    const std::vector<ConfigCase> cases = {
        {"missing", std::nullopt,
            R"({"assetBase":"/assets/v1","desktop":{"version":"0.1.4"},"gatewayUrl":"GATEWAY","serverName":"Kelvane"})"},
        {"not json", "{oops",
            R"({"assetBase":"/assets/v1","desktop":{"version":"0.1.4"},"gatewayUrl":"GATEWAY","serverName":"Kelvane"})"},
        {"array", "[1,2]", "[1,2]"},
        {"kept and replaced", R"({"gatewayUrl":7,"assetBase":"/cdn","desktop":"x","z":{"b":1,"a":2}})",
            R"({"assetBase":"/cdn","desktop":{"version":"0.1.4"},"gatewayUrl":"GATEWAY","serverName":"Kelvane","z":{"a":2,"b":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto game = testing::GameFixture::small();
        game.build = "config-" + std::to_string(&c - cases.data());
        if (c.config)
            game.client["config.json"] = *c.config;
        else
            game.client.erase("config.json");
        ShellHarness other(game);
        ASSERT_EQ(other.get("/").status, 200);
        auto expected = c.expected;
        if (auto at = expected.find("GATEWAY"); at != std::string::npos)
            expected.replace(at, 7, websocket_origin(other.server.origin()) + "/ws");
        EXPECT_EQ(other.get("/config.json").body, expected);
    }
}

TEST(Router, VersionDocumentSetsOnlyValidStamps)
{
    struct VersionCase {
        std::string document;
        std::optional<std::string> stamp_after;
    };
    const std::vector<VersionCase> cases = {
        {R"({"assets":"7b2e"})", "7b2e"},
        {R"({"assets":"7B2E"})", std::nullopt},
        {R"({"assets":7})", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"(["7b2e"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        ShellHarness harness;
        testing::write_file(harness.root_dir / "version.json", c.document);
        auto response = harness.get("/version.json");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.document);
        EXPECT_EQ(harness.run(current_stamp(harness.shell)), c.stamp_after);
    }
    ShellHarness harness;
    harness.server.set_offline(true);
    auto offline = harness.get("/version.json");
    EXPECT_EQ(offline.status, 503);
    EXPECT_EQ(offline.body, "offline");
}

TEST(Router, AssetDownloadFailureIs502)
{
    ShellHarness harness;
    harness.server.add_fault({devserver::FaultKind::Status, "/assets/v1/s.s1/img/hero.png", 500, {}, {}});
    auto response = harness.get("/assets/v1/s.s1/img/hero.png");
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "download failed");
}

// A second build on the server, with an index.html of its own.
testing::GameFixture second_build_of(const ShellHarness& harness)
{
    auto next = harness.game;
    next.build = "b2";
    next.client["index.html"] = "<!doctype html><title>second build</title>";
    testing::write_docroot(harness.root_dir.path(), next);
    return next;
}

// The answer to GET `path`, or none if it never comes (the limit only keeps a route that waits
// for what cannot end from hanging the test).
std::optional<Response> answer_unless_hung(ShellHarness& harness, std::string path)
{
    auto answer = boost::asio::co_spawn(harness.runtime.executor(),
        handle_request(harness.shell, testing::get(std::move(path))), boost::asio::use_future);
    if (answer.wait_for(60s) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

// Waits for the check still running in the background to install `build`, starting no check of
// its own; false if it never does (the limit only keeps a fault from hanging the test).
bool installed_by_the_running_check(ShellHarness& harness, const std::string& build)
{
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        auto current = harness.run(harness.shell->client.current_build());
        if (current && current->build == build)
            return true;
    }
    return false;
}

// The index route waits at most `index_wait` for the check when a build is cached, and the check
// goes on afterwards.
TEST(Router, IndexRouteWaitsForTheCheckOnlyAsLongAsItMay)
{
    // Nothing but the route's own wait can end the wait for a stalled listing: its request has
    // time limits far beyond the test.
    auto timing = testing::fast_timing();
    timing.files_timeout = 1h;
    ShellHarness harness(testing::GameFixture::small(), timing);
    auto net = testing::fast_net();
    net.read_timeout = 1h;
    auto built = build_shell(harness.runtime, harness.data(), harness.server.origin(), timing, net);
    ASSERT_TRUE(built);
    harness.shell = *built;
    ASSERT_EQ(harness.get("/").body, harness.game.client.at("index.html"));

    // A second build whose listing stalls until the test releases it: "/" comes from the cached
    // build once the wait is over, so while the listing's request is still in flight. Released,
    // that request brings the second build: the check went on after the answer.
    const auto next = second_build_of(harness);
    harness.server.add_fault({devserver::FaultKind::Stall, "/files.json", 0, {}, {}});
    harness.server.clear_requests();
    testing::LogCapture log;
    auto started = Clock::now();
    auto response = answer_unless_hung(harness, "/");
    auto waited = Clock::now() - started;
    ASSERT_TRUE(response) << "\"/\" waited for the stalled check";
    EXPECT_EQ(response->body, harness.game.client.at("index.html"));
    EXPECT_GE(waited, timing.index_wait - 100ms);
    harness.server.clear_faults();
    EXPECT_TRUE(installed_by_the_running_check(harness, "b2"));
    EXPECT_EQ(harness.server.count("/files.json"), 1u);
    EXPECT_TRUE(log.lines_starting("WARN ").empty()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(harness.get("/settings").body, next.client.at("index.html"));
}

// The check start-up begins serves the first request for the entry document: that request reads
// the listing no second time, waits for the check as for its own (a build it installs is served),
// and the next request starts a check of its own.
TEST(Router, FirstIndexRequestTakesTheCheckStartedAtStartUp)
{
    ShellHarness harness(testing::GameFixture::small());
    ASSERT_EQ(harness.get("/").body, harness.game.client.at("index.html"));
    const auto next = second_build_of(harness);
    harness.server.clear_requests();

    start_first_check(harness.shell);
    EXPECT_EQ(harness.get("/").body, next.client.at("index.html"));
    EXPECT_EQ(harness.server.count("/files.json"), 1u);
    EXPECT_EQ(harness.get("/index.html").body, next.client.at("index.html"));
    EXPECT_EQ(harness.server.count("/files.json"), 2u);
}

// A refused connection ends the check at once: the route would wait an hour for it, so only the
// check's end can bring the answer.
TEST(Router, RefusedConnectionEndsTheIndexRoutesWait)
{
    auto timing = testing::fast_timing();
    timing.index_wait = 1h;
    timing.files_timeout = 1h;
    ShellHarness harness(testing::GameFixture::small(), timing);
    ASSERT_EQ(harness.get("/").body, harness.game.client.at("index.html"));
    harness.server.set_offline(true);
    auto response = answer_unless_hung(harness, "/");
    ASSERT_TRUE(response) << "the refused check did not end";
    EXPECT_EQ(response->body, harness.game.client.at("index.html"));
}

TEST(Router, CheckThatOutlastsTheWaitServesLaterRequests)
{
    auto timing = testing::fast_timing();
    timing.index_wait = 300ms;
    ShellHarness harness(testing::GameFixture::small(), timing);
    ASSERT_EQ(harness.get("/").status, 200);
    // The second build's listing arrives at once, its changed file stalls until the test releases
    // it: the check outlasts the wait, and "/" is answered from the first build meanwhile.
    const auto next = second_build_of(harness);
    harness.server.add_fault({devserver::FaultKind::Stall, "/index.html", 0, {}, {}});
    harness.server.clear_requests();
    auto first = answer_unless_hung(harness, "/");
    ASSERT_TRUE(first) << "\"/\" waited for the stalled check";
    EXPECT_EQ(first->body, harness.game.client.at("index.html"));
    EXPECT_EQ(harness.run(harness.shell->client.current_build())->build, harness.game.build);
    // Released, the download ends the check, which switches to the second build.
    harness.server.clear_faults();
    ASSERT_TRUE(installed_by_the_running_check(harness, "b2"));
    EXPECT_EQ(harness.server.count("/files.json"), 1u);
    EXPECT_EQ(harness.server.count("/index.html"), 1u);
    EXPECT_EQ(harness.get("/settings").body, next.client.at("index.html"));
}

TEST(Router, OfflinePageWithoutBuildOrServer)
{
    ShellHarness harness;
    harness.server.set_offline(true);
    auto response = harness.get("/");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, offline_page());
    EXPECT_EQ(header(response, "content-security-policy"), content_security_policy(harness.server.origin()));
    // Other page paths get it too; a file with a dot is "not found".
    EXPECT_EQ(harness.get("/settings").body, offline_page());
    EXPECT_EQ(harness.get("/app.js").status, 200); // no build: offline page for any page path
    // Once the server is back, "/" recovers.
    harness.server.set_offline(false);
    EXPECT_EQ(harness.get("/").body, harness.game.client.at("index.html"));
}

// Documents that are not the program's own HTML route never run as pages of its origin: an asset
// in HTML or SVG, an API answer, an error text.
TEST(Router, OtherDocumentsAreSandboxed)
{
    auto game = testing::GameFixture::small();
    game.assets["ui/card.html"] = "<script>parent.postMessage(document.cookie, '*')</script>";
    game.assets["img/icon.svg"] = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
    ShellHarness harness(game);
    ASSERT_EQ(harness.get("/").status, 200);
    ASSERT_EQ(harness.get("/version.json").status, 200);
    struct Case {
        std::string method;
        std::string path;
        std::uint16_t status;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"GET", "/assets/v1/s.s1/ui/card.html", 200, "text/html; charset=utf-8"},
        {"GET", "/assets/v1/ui/card.html", 200, "text/html; charset=utf-8"},
        {"GET", "/assets/v1/s.s1/img/icon.svg", 200, "image/svg+xml"},
        {"POST", "/api/echo", 200, "application/json"},
        {"GET", "/api/gone", 404, "text/plain; charset=utf-8"},
        {"GET", "/a/../b", 400, "text/plain; charset=utf-8"},
        {"DELETE", "/", 405, "text/plain; charset=utf-8"},
    };
    harness.server.add_fault({devserver::FaultKind::Status, "/api/gone", 404, {}, {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto response = harness.request(Request{c.method, "kelvane://localhost" + c.path, {}, {}});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header(response, "content-type").substr(0, c.content_type.size()), c.content_type);
        EXPECT_EQ(header(response, "x-content-type-options"), "nosniff");
        EXPECT_EQ(header(response, "content-security-policy"), "default-src 'none'; sandbox");
    }
}

// A request of another origin (a remote page shown in the view, a sandboxed document, whose
// origin is "null") is refused before it can download, set the stamp or reach the game server.
TEST(Router, RequestsOfOtherOriginsAreRefusedBeforeAnythingStarts)
{
    const std::vector<std::string> foreign = {
        "https://evil.example",
        "null",
        "http://127.0.0.1:8787",
        "kelvane://localhost.evil.example",
        "kelvane://localhost:1",
        "KELVANE://LOCALHOST",
        "",
    };
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"POST", "/api/login"},
        {"GET", "/api/session"},
        {"GET", "/version.json"},
        {"GET", "/assets/v1/s.s1/img/hero.png"},
        {"GET", "/assets/v1/s.s2/img/hero.png"},
        {"GET", "/"},
        {"GET", "/app.js"},
    };
    ShellHarness harness;
    for (const auto& origin : foreign) {
        for (const auto& [method, path] : requests) {
            SCOPED_TRACE(origin + " " + method + " " + path);
            auto response = harness.request(
                Request{method, "kelvane://localhost" + path, {{"Origin", origin}}, R"({"user":"a"})"});
            EXPECT_EQ(response.status, 403);
            EXPECT_EQ(response.body, "forbidden");
            EXPECT_EQ(header(response, "content-security-policy"), "default-src 'none'; sandbox");
        }
    }
    EXPECT_TRUE(harness.server.requests().empty());
    EXPECT_EQ(harness.run(current_stamp(harness.shell)), std::nullopt);
    EXPECT_EQ(harness.run(harness.shell->client.current_build()), nullptr);

    // The page's own origin, in either case of the header's name, and no origin at all pass.
    auto own = harness.request(
        Request{"POST", "kelvane://localhost/api/login", {{"ORIGIN", std::string(kOwnOrigin)}}, R"({"user":"a"})"});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(nlohmann::json::parse(own.body)["path"], "/api/login");
    EXPECT_EQ(
        harness.request(Request{"GET", "kelvane://localhost/", {{"origin", std::string(kOwnOrigin)}}, {}}).status, 200);
    EXPECT_EQ(harness.get("/version.json").status, 200);
}

// While the view shows a page of another origin, that page may only navigate back to one of the
// game's pages; everything else it asks for is refused before any download, stamp change or API
// call starts.
TEST(Router, OtherPagesMayOnlyNavigateBackToTheGame)
{
    const Headers navigation = {{"Upgrade-Insecure-Requests", "1"}};
    struct Case {
        std::string method;
        std::string path;
        Headers headers;
        std::uint16_t status;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/steal", {}, 403},
        {"POST", "/api/steal", navigation, 403},
        {"GET", "/api/session", navigation, 403},
        {"GET", "/%61pi/session", navigation, 403},
        {"GET", "/assets/v1/s.zzzz9/x.png", {}, 403},
        {"GET", "/assets/v1/s.zzzz9/x.png", navigation, 403},
        {"GET", "/assets/logo.png", navigation, 403},
        {"GET", "/version.json", navigation, 403},
        {"GET", "/config.json", navigation, 403},
        {"GET", "/app.js", {}, 403},
        {"GET", "/app.js", navigation, 403},
        {"GET", "/", {}, 403}, // an image or a fetch, not a navigation
        {"HEAD", "/", navigation, 403},
        {"GET", "/", navigation, 200},
        {"GET", "/index.html?back=1", navigation, 200},
        {"GET", "/settings/audio", navigation, 200},
    };
    ShellHarness harness;
    harness.server.clear_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Request request{c.method, "kelvane://localhost" + c.path, c.headers, "x"};
        request.initiator = Initiator::OtherPage;
        auto response = harness.request(std::move(request));
        EXPECT_EQ(response.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(response.body, "forbidden");
        }
    }
    // Only the index route's build check reached the server: no API call, asset or version.
    for (const auto& recorded : harness.server.requests()) {
        EXPECT_FALSE(recorded.target.starts_with("/api/")) << recorded.target;
        EXPECT_FALSE(recorded.target.starts_with("/assets/v1/")) << recorded.target;
        EXPECT_NE(recorded.target, "/version.json");
    }
    EXPECT_EQ(harness.run(current_stamp(harness.shell)), std::nullopt);

    // The same requests of the game's own page pass.
    Request own{"POST", "kelvane://localhost/api/steal", {}, "x"};
    EXPECT_EQ(harness.request(std::move(own)).status, 200);
    EXPECT_EQ(harness.get("/app.js").status, 200);
}

// The engine's own marker: a Referer of another origin on a request that is no navigation back to
// the game refuses it, whatever the view shows.
TEST(Router, RequestsReferredByOtherOriginsAreRefused)
{
    struct Case {
        std::string method;
        std::string path;
        Headers headers;
        std::uint16_t status;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/steal", {{"Referer", "http://127.0.0.1:8790/attack.html"}}, 403},
        {"GET", "/assets/v1/s.zzzz9/x.png", {{"referer", "https://evil.example/"}}, 403},
        {"GET", "/app.js", {{"Referer", "kelvane://localhost.evil.example/"}}, 403},
        {"GET", "/app.js", {{"Referer", "blob:https://evil.example/1"}}, 403},
        {"GET", "/", {{"Referer", "http://127.0.0.1:8790/"}, {"Upgrade-Insecure-Requests", "1"}}, 200},
        {"POST", "/api/login", {{"Referer", "kelvane://localhost/"}}, 200},
        {"GET", "/app.js", {{"Referer", "kelvane://localhost/settings/audio"}}, 200},
        {"GET", "/app.js", {{"Referer", "blob:kelvane://localhost/5b1f"}}, 200},
        {"GET", "/app.js", {}, 200},
    };
    ShellHarness harness;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(harness.request(Request{c.method, "kelvane://localhost" + c.path, c.headers, "x"}).status, c.status);
    }
    EXPECT_EQ(harness.server.count("/api/steal"), 0u);
}

// A body the view did not read because it was over the bound is refused like one that was read.
TEST(Router, BodyLeftUnreadAboveTheBoundIsRefused)
{
    ShellHarness harness;
    Request request{"POST", "kelvane://localhost/api/upload", {}, {}};
    request.body_too_large = true;
    auto refused = harness.request(std::move(request));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(harness.server.count("/api/upload"), 0u);
}

// A body above the bound is answered with 413 and never sent on, whatever the route; one of
// exactly the bound is served.
TEST(Router, RequestBodyAboveTheBoundIsRefused)
{
    ShellHarness harness;
    Bytes body(kLargestRequestBody + 1, 'x');
    auto refused = harness.request(Request{"POST", "kelvane://localhost/api/upload", {}, std::move(body)});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "request body too large");
    EXPECT_EQ(harness.server.count("/api/upload"), 0u);
    EXPECT_EQ(
        harness.request(Request{"GET", "kelvane://localhost/", {}, Bytes(kLargestRequestBody + 1, 'x')}).status, 413);
    EXPECT_EQ(harness.server.count("/files.json"), 0u);

    EXPECT_EQ(harness.request(Request{"GET", "kelvane://localhost/", {}, Bytes(kLargestRequestBody, 'y')}).status, 200);
}

TEST(Uri, SplitAndDecode)
{
    struct UriCase {
        std::string uri;
        std::string path;
        std::string path_and_query;
        std::string decoded;
    };
    const std::vector<UriCase> cases = {
        {"kelvane://localhost", "/", "/", "/"},
        {"kelvane://localhost?x", "/", "/?x", "/"},
        {"kelvane://localhost/a%20b?q=%20#f", "/a%20b", "/a%20b?q=%20", "/a b"},
        {"kelvane://localhost/%2F%2e", "/%2F%2e", "/%2F%2e", "//."},
        {"kelvane://localhost/%zz%4", "/%zz%4", "/%zz%4", "/%zz%4"},
        {"kelvane://localhost/%C3%A9", "/%C3%A9", "/%C3%A9", "/\xC3\xA9"},
        {"kelvane://localhost/%FFa", "/%FFa", "/%FFa",
            "/\xEF\xBF\xBD"
            "a"},
        {"kelvane://localhost/%E2%82", "/%E2%82", "/%E2%82", "/\xEF\xBF\xBD"},
        {"kelvane://localhost/%ED%A0%80", "/%ED%A0%80", "/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto target = split_uri(c.uri);
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.path_and_query, c.path_and_query);
        EXPECT_EQ(decode_path(target.path), c.decoded);
    }
}

} // namespace
} // namespace kelvane
