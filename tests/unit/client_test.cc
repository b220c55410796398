/*
 * Checks how the listing of client files is parsed and written, when check_build moves to a new
 * build, and what reaches the store and client.json. Most tests drive a shell through
 * ShellHarness, whose server offers the files under root_dir and whose data directory holds
 * client.json and the store. A step typically rewrites the served files, runs check_build to its
 * end, then compares the returned listing, the disk and the captured log. Within a test the
 * current build, the stored blobs and the recorded requests carry over, so steps cannot be
 * reordered freely.
 */
#include "client/client.h"
#include "runtime/join.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace kelvane {
namespace {

using testing::ShellHarness;

TEST(Client, ListingDocuments)
{
    const std::string blob = digest("x");
    struct DocumentCase {
        std::string name;
        std::string text;
        bool valid;
    };
    // The size 18446744073709551616 is one above the largest unsigned 64-bit value, so it has to
    // fail instead of wrapping to 0. 1e3 equals a whole number but is refused for how it is
    // written.
    const std::vector<DocumentCase> cases = {
        {"object", R"({"build":"b","files":{"a":[")" + blob + R"(",1]}})", true},
        {"members in any order, others skipped", R"( {"x":1,"files":{},"build":"b"} )", true},
        {"array form", R"(["b",{"a":[")" + blob + R"(",1]}])", true},
        {"path twice keeps the later", R"({"build":"b","files":{"a":["x",1],"a":[")" + blob + R"(",2]}})", true},
        {"repeated build", R"({"build":"b","build":"c","files":{}})", false},
        {"missing files", R"({"build":"b"})", false},
        {"array of three", R"(["b",{},1])", false},
        {"size -1", R"({"build":"b","files":{"a":["x",-1]}})", false},
        {"size 1.5", R"({"build":"b","files":{"a":["x",1.5]}})", false},
        {"size 1e3", R"({"build":"b","files":{"a":["x",1e3]}})", false},
        {"size 2^64", R"({"build":"b","files":{"a":["x",18446744073709551616]}})", false},
        {"entry of three", R"({"build":"b","files":{"a":["x",1,2]}})", false},
        {"entry as object", R"({"build":"b","files":{"a":{"blob":"x","size":1}}})", false},
        {"trailing text", R"({"build":"b","files":{}} x)", false},
        {"build not a string", R"({"build":1,"files":{}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = parse_files(c.text);
        EXPECT_EQ(files.has_value(), c.valid);
        // Parsing alone does not tell which entry for "a" won, so the value is checked too: size 2
        // and the real digest, from the second entry. The test is chosen by its name, so renaming
        // the case would silently skip it.
        if (files && c.name == "path twice keeps the later") {
            EXPECT_EQ(files->files.at("a"), (FileEntry{blob, 2}));
        }
    }
    // The quotes in the second path must be escaped by the writer and restored by the parser, and
    // a size of 0 must survive the round trip below.
    Files listing{"b7", {{"index.html", {blob, 1234}}, {"a \"q\"", {blob, 0}}}};
    EXPECT_EQ(write_files(Files{"b7", {{"index.html", {blob, 1234}}}}),
        R"({"build":"b7","files":{"index.html":[")" + blob + R"(",1234]}})");
    EXPECT_EQ(parse_files(write_files(listing)), listing);
}

TEST(Client, SwitchesOnlyWhenEveryFileIsVerified)
{
    ShellHarness harness;
    testing::LogCapture log;
    auto build = harness.run(check_build(harness.shell));
    ASSERT_TRUE(build);
    EXPECT_EQ(build->build, "b1");
    EXPECT_EQ(log.lines_starting("INFO client: now on build b1").size(), 1u);
    EXPECT_EQ(parse_files(testing::read_file(harness.data() / "client.json")), testing::listing_of(harness.game));
    for (const auto& [path, entry] : build->files)
        EXPECT_TRUE(harness.shell->store.has(entry.blob)) << path;

    // Same build, all present: no download, no line, no write, the same shared listing.
    harness.server.clear_requests();
    // With the file gone, a needless write would show as the file coming back.
    std::filesystem::remove(harness.data() / "client.json");
    auto again = harness.run(check_build(harness.shell));
    // Compares the pointers, not the contents: an unchanged build returns the listing object
    // already in use.
    EXPECT_EQ(again.get(), build.get());
    EXPECT_EQ(harness.server.requests().size(), 1u); // files.json only
    EXPECT_FALSE(std::filesystem::exists(harness.data() / "client.json"));

    // A new build one of whose files does not match its listing: the old build stays.
    auto next = harness.game;
    next.build = "b2";
    next.client["app.js"] = "console.log('two');";
    testing::write_docroot(harness.root_dir.path(), next);
    // Has to come after write_docroot, which would overwrite it. The listing then describes the
    // "two" script while the server delivers "tampered".
    testing::write_file(harness.root_dir / "app.js", "tampered");
    testing::LogCapture mismatch_log;
    auto kept = harness.run(check_build(harness.shell));
    EXPECT_EQ(kept->build, "b1");
    EXPECT_EQ(
        mismatch_log.lines_starting("WARN client: app.js does not match files.json; keeping the previous build").size(),
        1u);
    // A separate capture is needed here, because the first one already holds the line for b1.
    EXPECT_TRUE(mismatch_log.lines_starting("INFO client: now on build").empty());

    // A file that cannot be fetched: the warning names it and the old build stays.
    std::filesystem::remove(harness.root_dir / "app.js");
    testing::LogCapture missing_log;
    EXPECT_EQ(harness.run(check_build(harness.shell))->build, "b1");
    EXPECT_EQ(missing_log.lines_starting("WARN client: app.js: HTTP 404").size(), 1u);

    // Every file verifies but one cannot be stored (the store's tmp is a file, as on a full disk;
    // root ignores permission bits): the new build is used from memory, but client.json, which
    // the next start trusts, keeps naming the build that is whole on disk.
    testing::write_docroot(harness.root_dir.path(), next);
    // The file was removed above and no switch has written it since, so it is put back with the
    // listing of b1. Without it, the read below would have no b1 to find.
    testing::write_file(harness.data() / "client.json", write_files(*build));
    const auto store_tmp = harness.shell->store.root() / "tmp";
    std::filesystem::remove_all(store_tmp);
    testing::write_file(store_tmp, "");
    testing::LogCapture unstored_log;
    EXPECT_EQ(harness.run(check_build(harness.shell))->build, "b2");
    EXPECT_EQ(parse_files(testing::read_file(harness.data() / "client.json"))->build, "b1");
    // The plain file has to go first, as a directory cannot be created under a name that a file
    // holds.
    std::filesystem::remove(store_tmp);
    std::filesystem::create_directories(store_tmp);

    // Once the store is writable the next check keeps the missing files and names the build.
    EXPECT_EQ(harness.run(check_build(harness.shell))->build, "b2");
    EXPECT_EQ(parse_files(testing::read_file(harness.data() / "client.json"))->build, "b2");
}

TEST(Client, RefetchesADeletedBlobOfTheSameBuild)
{
    ShellHarness harness;
    auto build = harness.run(check_build(harness.shell));
    auto blob = build->files.at("app.js").blob;
    // Deletes the blob behind the shell's back: the build name on the server is unchanged, so only
    // a look into the store can reveal that something is missing.
    std::filesystem::remove(harness.shell->store.blob_path(blob));
    harness.server.clear_requests();
    testing::LogCapture log;
    auto after = harness.run(check_build(harness.shell));
    // Unlike a check that finds everything present, one that had to repair the store returns a new
    // listing object and logs the switch again.
    EXPECT_NE(after.get(), build.get());
    EXPECT_EQ(after->build, "b1");
    EXPECT_EQ(harness.server.count("/app.js"), 1u);
    // These are files.json and app.js; the blobs still in the store are not downloaded again.
    EXPECT_EQ(harness.server.requests().size(), 2u);
    EXPECT_EQ(log.lines_starting("INFO client: now on build b1").size(), 1u);
    EXPECT_TRUE(harness.shell->store.has(blob));
}

TEST(Client, UnreachableServerKeepsTheBuildOnDisk)
{
    ShellHarness harness;
    harness.server.set_offline(true);
    testing::LogCapture log;
    // This harness has never fetched a build, so there is no earlier listing to fall back on and
    // the result is null.
    EXPECT_EQ(harness.run(check_build(harness.shell)), nullptr);
    auto lines = log.lines_starting("WARN client: cannot check for a new build (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("); using the one on disk"));

    // An invalid listing changes nothing and logs nothing.
    harness.server.set_offline(false);
    testing::write_file(harness.root_dir / "files.json", R"({"build":"b9","files":{}} trailing)");
    testing::LogCapture quiet;
    EXPECT_EQ(harness.run(check_build(harness.shell)), nullptr);
    EXPECT_TRUE(quiet.lines().empty());

    // An empty listing with a new name switches at once.
    testing::write_file(harness.root_dir / "files.json", R"({"build":"empty","files":{}})");
    // With no files to verify or download, the listing alone is enough to switch.
    EXPECT_EQ(harness.run(check_build(harness.shell))->build, "empty");
}

TEST(Client, ConcurrentChecksRunOneAfterAnother)
{
    ShellHarness harness;
    harness.server.set_latency(100ms);
    // The captures live in the lambda object, not in the coroutine frame, so the lambda is kept in
    // a named variable that outlives the run below.
    auto both = [&]() -> Task<std::pair<std::string, std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto first = spawn(ex, check_build(harness.shell));
        auto second = spawn(ex, check_build(harness.shell));
        auto a = co_await first.join();
        auto b = co_await second.join();
        co_return std::pair{(*a)->build, (*b)->build};
    };
    auto [a, b] = harness.run(both());
    EXPECT_EQ(a, "b1");
    EXPECT_EQ(b, "b1");
    // The second check started after the first had stored everything: it downloaded nothing.
    EXPECT_EQ(harness.server.count("/files.json"), 2u);
    for (const auto& [path, content] : harness.game.client)
        EXPECT_EQ(harness.server.count("/" + path), 1u) << path;
}

TEST(Client, ClientFileVerifiesWhatItDownloads)
{
    ShellHarness harness;
    // Built straight from the fixture without running check_build, so the store starts without
    // these files and the first request has to download.
    auto listing = std::make_shared<const Files>(testing::listing_of(harness.game));
    EXPECT_EQ(harness.run(client_file(harness.shell, listing, "app.js")), harness.game.client.at("app.js"));
    EXPECT_EQ(harness.run(client_file(harness.shell, listing, "unlisted.js")), std::nullopt);
    // Stored now: served without the server.
    harness.server.set_offline(true);
    EXPECT_EQ(harness.run(client_file(harness.shell, listing, "app.js")), harness.game.client.at("app.js"));
    harness.server.set_offline(false);
    // index.html has not been requested yet, so no stored copy can hide the altered one.
    testing::write_file(harness.root_dir / "index.html", "tampered");
    EXPECT_EQ(harness.run(client_file(harness.shell, listing, "index.html")), std::nullopt);
    EXPECT_FALSE(harness.shell->store.has(listing->files.at("index.html").blob));
}

TEST(Client, StartsFromClientJsonAndAdoptsOnlyWithoutABuild)
{
    testing::TempDir dir;
    testing::write_file(dir / "client.json", "{not json");
    ClientState bad(dir / "client.json");
    Runtime runtime(1);
    EXPECT_EQ(runtime.block_on(bad.current_build()), nullptr);
    runtime.block_on(bad.adopt_build(Files{"seeded", {}}));
    EXPECT_EQ(runtime.block_on(bad.current_build())->build, "seeded");
    runtime.block_on(bad.adopt_build(Files{"other", {}}));
    EXPECT_EQ(runtime.block_on(bad.current_build())->build, "seeded");
    // Adopting sets the build in memory only; the unreadable file is left as it was.
    EXPECT_EQ(testing::read_file(dir / "client.json"), "{not json");

    // A second state is constructed after the file is replaced, to show that a valid listing is
    // picked up without adopting anything.
    testing::write_file(dir / "client.json", write_files(Files{"disk", {}}));
    ClientState good(dir / "client.json");
    EXPECT_EQ(runtime.block_on(good.current_build())->build, "disk");
}

} // namespace
} // namespace kelvane
