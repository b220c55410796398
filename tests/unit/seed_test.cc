#include "assets/assets.h"
#include "runtime/join.h"
#include "seed/seed.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kelvane {
namespace {

using testing::ShellHarness;

// Names of the files opened in one directory since the watch began (inotify).
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& dir)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0) << dir;
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    ~OpenWatch() { ::close(fd_); }

    std::vector<std::string> opened()
    {
        alignas(inotify_event) char buffer[8192];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names_.push_back(event->len > 0 ? std::string(event->name) : std::string("(the directory)"));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names_;
    }

private:
    int fd_;
    std::vector<std::string> names_;
};

// A seed directory holding the fixture's client build and two of its assets.
struct SeedDir {
    explicit SeedDir(const testing::GameFixture& game)
    {
        seed.stamp = game.stamp;
        seed.client = testing::listing_of(game);
        for (const auto& [path, content] : game.client)
            testing::write_file(dir / "blobs" / digest(content), content);
        for (const auto* path : {"img/hero.png", "levels/one.json"}) {
            seed.files[path] = digest(game.assets.at(path));
            testing::write_file(dir / "blobs" / digest(game.assets.at(path)), game.assets.at(path));
        }
        // One blob named both by the client and the asset map.
        seed.files["copy/app.js"] = digest(game.client.at("app.js"));
        seed.prefetch = {"img/tile.png", "sounds/a b.ogg"};
    }

    testing::TempDir dir;
    Seed seed;
};

TEST(Seed, Documents)
{
    struct SeedCase {
        std::string name;
        std::string text;
        bool valid;
    };
    const std::vector<SeedCase> cases = {
        {"empty object", "{}", true},
        {"nulls", R"({"stamp":null,"client":null})", true},
        {"array form, short", R"(["s1"])", true},
        {"array form, full", R"(["s1",null,{"a":"b"},["a"]])", true},
        {"array too long", R"(["s1",null,{},[],1])", false},
        {"repeated stamp", R"({"stamp":"a","stamp":"b"})", false},
        {"file value not a string", R"({"files":{"a":1}})", false},
        {"prefetch of numbers", R"({"prefetch":[1]})", false},
        {"invalid client", R"({"client":{"build":"b"}})", false},
        {"trailing text", R"({} {})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_seed(c.text).has_value(), c.valid);
    }
    auto seed = parse_seed(R"({"files":{"a":"x","a":"y"},"prefetch":["p"],"other":1})");
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->files.at("a"), "y");
    EXPECT_EQ(seed->prefetch, std::vector<std::string>{"p"});
    testing::TempDir dir;
    EXPECT_FALSE(read_seed(dir / "seed.json").client);
    testing::write_file(dir / "seed.json", "not json");
    EXPECT_TRUE(read_seed(dir / "seed.json").files.empty());
}

TEST(Seed, ImportsOnceAndInstallsWhatIsMissing)
{
    ShellHarness harness;
    SeedDir seed(harness.game);
    // A blob whose bytes do not match its name is read and skipped; a name that is no blob name is
    // never even opened as a file, which the watch on the directory it names tells.
    auto wrong = digest("expected");
    testing::write_file(seed.dir / "blobs" / wrong, "something else");
    seed.seed.files["wrong.png"] = wrong;
    testing::write_file(seed.dir / "outside" / "secret", "not for the store");
    seed.seed.files["escape.png"] = "../outside/secret";
    OpenWatch outside(seed.dir / "outside");
    OpenWatch blobs(seed.dir / "blobs");
    testing::LogCapture log;
    harness.server.set_offline(true);
    harness.run(apply_seed(harness.shell, seed.dir.path(), seed.seed));
    EXPECT_TRUE(outside.opened().empty()) << outside.opened().front();
    EXPECT_THAT(blobs.opened(), ::testing::Contains(wrong));
    // Five client files and two assets; the shared blob counts once.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO seed: imported 7 bundled files"});
    EXPECT_FALSE(harness.shell->store.has(wrong));
    EXPECT_EQ(harness.run(harness.shell->client.current_build())->build, "b1");
    EXPECT_FALSE(std::filesystem::exists(harness.data() / "client.json"));
    EXPECT_EQ(harness.run(current_stamp(harness.shell)), "s1");
    EXPECT_EQ(testing::read_file(harness.data() / "assets/stamp.txt"), "s1");
    // The page can start offline from the seed alone.
    EXPECT_EQ(harness.get("/").body, harness.game.client.at("index.html"));

    // A second start imports nothing and logs nothing.
    harness.restart();
    testing::LogCapture again;
    harness.run(apply_seed(harness.shell, seed.dir.path(), seed.seed));
    EXPECT_TRUE(again.lines().empty());
}

TEST(Seed, OwnStateWinsOverTheSeed)
{
    ShellHarness harness;
    SeedDir seed(harness.game);
    testing::write_file(harness.data() / "client.json", write_files(Files{"mine", {}}));
    testing::write_file(harness.data() / "assets/stamp.txt", "own");
    harness.restart();
    harness.run(apply_seed(harness.shell, seed.dir.path(), seed.seed));
    EXPECT_EQ(harness.run(harness.shell->client.current_build())->build, "mine");
    EXPECT_EQ(harness.run(current_stamp(harness.shell)), "own");
    // The blobs are imported all the same.
    EXPECT_TRUE(harness.shell->store.has(digest(harness.game.client.at("index.html"))));
}

TEST(Seed, DownloadsWaitForAQuietNetworkAndDoNotCount)
{
    ShellHarness harness;
    SeedDir seed(harness.game);
    harness.run(apply_seed(harness.shell, seed.dir.path(), seed.seed));
    // A page request that takes 600 ms keeps the network busy.
    harness.server.add_fault({devserver::FaultKind::Stall, "/api/slow", 0, {}, {}});
    auto scenario = [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto page = spawn(ex, harness.shell->net->forward("GET", "/api/slow", std::nullopt, std::nullopt));
        auto downloads = spawn(ex, first_launch_downloads(harness.shell, seed.seed.prefetch));
        co_await sleep_for(600ms);
        EXPECT_EQ(harness.server.count("/assets/v1/s.s1/img/tile.png"), 0u);
        EXPECT_EQ(harness.shell->net->in_flight(), 1u);
        // Taken before the page request can end, so the quiet period lies wholly after it.
        auto released = Clock::now();
        harness.server.clear_faults();
        co_await page.join();
        co_await downloads.join();
        // Quiet period of 300 ms (shortened for the test) after the page request ended.
        EXPECT_GE(Clock::now() - released, 300ms);
    };
    testing::LogCapture log;
    harness.run(scenario());
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/img/tile.png"), 1u);
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/sounds/a%20b.ogg"), 1u);
    EXPECT_EQ(harness.shell->net->in_flight(), 0u);
    EXPECT_EQ(log.lines_starting("INFO seed: first-launch downloads done").size(), 1u);

    // Everything stored: no download, and the line all the same.
    harness.server.clear_requests();
    testing::LogCapture again;
    harness.run(first_launch_downloads(harness.shell, seed.seed.prefetch));
    for (const auto& request : harness.server.requests())
        EXPECT_FALSE(request.target.starts_with("/assets/v1/s.s1/img/")) << request.target;
    EXPECT_EQ(again.lines_starting("INFO seed: first-launch downloads done").size(), 1u);
}

TEST(Seed, NoStampMeansNoDownloads)
{
    ShellHarness harness;
    testing::LogCapture log;
    auto started = Clock::now();
    harness.run(first_launch_downloads(harness.shell, {"img/tile.png"}));
    // 50 ms start delay and 5 polls of 20 ms in the shortened timing.
    EXPECT_GE(Clock::now() - started, 140ms);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(harness.server.requests().empty());
    harness.run(first_launch_downloads(harness.shell, {}));
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
} // namespace kelvane
