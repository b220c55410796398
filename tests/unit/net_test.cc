#include "net/net.h"

#include "lib/update/update_http.h"
#include "net/curl_client.h"

#include "devserver/devserver.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>

#include <cstdlib>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kelvane {
namespace {

using devserver::DevServer;
using devserver::Fault;
using devserver::FaultKind;
using ::testing::HasSubstr;
using testing::random_bytes;
using ::testing::StartsWith;

constexpr std::size_t kMiB = 1024 * 1024;

// Appends numbered lines until there is enough text and then cuts to the exact size, so the last
// line may be incomplete.
std::string compressible_text(std::size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    text.resize(size);
    return text;
}

// Back-off short enough for tests that are not about its timing.
NetSettings quick_settings()
{
    NetSettings settings;
    // One entry per pause between attempts: three pauses allow four attempts.
    settings.backoff = {10ms, 10ms, 10ms};
    return settings;
}

// Polls without blocking and without taking the result, so the future can still be joined
// afterwards.
template <class T> bool is_ready(std::future<T>& task)
{
    return task.wait_for(0s) == std::future_status::ready;
}

// Tests the condition before the clock, so one that already holds succeeds even with a limit of
// zero. The condition runs on the test thread every 10 ms and may read just what can be read while
// the runtime's threads work.
bool wait_until(const std::function<bool()>& condition, Clock::duration limit = 30s)
{
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Without a count the fault answers every matching request until it is cleared. With a count of 1
// the first matching request fails and the next gets the normal answer, which is how the tests let
// a retry succeed.
Fault fault(FaultKind kind, std::string pattern, std::uint16_t status = 503, std::optional<int> count = {})
{
    Fault made;
    made.kind = kind;
    made.pattern = std::move(pattern);
    made.status = status;
    made.count = count;
    return made;
}

// A proxy set in the developer's environment must not see the tests' loopback traffic.
bool bypass_proxies()
{
    // Both spellings are set, since either may be read, and the last argument overwrites a value
    // already there. Changing the environment is not safe while other threads read it, so this has
    // to run before any are started.
    return ::setenv("no_proxy", "127.0.0.1", 1) == 0 && ::setenv("NO_PROXY", "127.0.0.1", 1) == 0;
}

// Holds the served files, the server and the runtime for one test. The order of the members is
// part of how it works; see the constructor and the first member.
class NetTest : public ::testing::Test {
protected:
    // Calling options() here relies on the declaration order: the contents and the temporary
    // directory come before the server, so they exist when options() writes the files and hands
    // over the root.
    NetTest()
        : server(options())
    {
    }

    devserver::Options options()
    {
        testing::write_file(root / "file.txt", "hello");
        testing::write_file(root / "other.txt", "other");
        testing::write_file(root / "big.bin", big);
        testing::write_file(root / "medium.bin", medium);
        std::filesystem::create_directories(root / "enc");
        testing::write_file(root / "enc/gzip.txt", text);
        testing::write_file(root / "enc/br.txt", text);
        std::filesystem::create_directories(root / "slow");
        // Twelve files, one for each permit a Net has by default, so that
        // PermitsHoldBackDownloadsButNotFreshReadsOrForwards can occupy all of them.
        for (int i = 0; i < 12; ++i)
            testing::write_file(root / "slow" / std::to_string(i), "slow " + std::to_string(i));
        std::filesystem::create_directories(root / "dir name");
        testing::write_file(root / "dir name/\xC3\xA9+1.txt", "accented");
        devserver::Options made;
        made.root = root.path();
        return made;
    }

    // Returns null when creation fails, having recorded just a non-fatal failure. The version
    // passed here is the one that RequestsCarryTheClientHeaders expects in the user agent.
    std::unique_ptr<Net> make_net(NetSettings settings = {})
    {
        auto net = Net::create(server.origin(), "0.1.4", runtime, settings);
        EXPECT_NE(net, nullptr);
        return net;
    }

    // Blocks the test thread until the task ends, with no time limit of its own. Use start and
    // join_within where a fault could keep the task from ending.
    template <class T> T run(Task<T> task) { return runtime.block_on(std::move(task)); }

    // Starts `task` on the runtime; the test thread can wait for its result with a time limit.
    template <class T> std::future<T> start(Task<T> task)
    {
        // An exception that leaves the task is stored in the future and thrown again by get().
        return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    }

    // The result of a started task, or none if it has not ended within `limit`.
    template <class T> static std::optional<T> join_within(std::future<T>& task, Clock::duration limit)
    {
        if (task.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        // get() uses up the future, so a task can be joined successfully just once. After a
        // timeout the future is untouched and may be joined again.
        return task.get();
    }

    // Declared first so that the environment is set before the server and the runtime start.
    // Destruction goes the other way: the runtime ends first, then the server, then the directory
    // it serves.
    const bool direct = bypass_proxies();
    const std::string big = random_bytes(kMiB, 1);
    const std::string medium = random_bytes(48 * 1024, 2);
    const std::string text = compressible_text(64 * 1024);
    testing::TempDir root;
    DevServer server;
    Runtime runtime{2};
};

TEST_F(NetTest, TransientStatusesAreRetriedAfterBackOff)
{
    struct Case {
        std::uint16_t status;
        int failures;
        Clock::duration least_time; // the back-off sleeps before the successful attempt
    };
    auto net = make_net();
    // The lower bounds grow with the number of pauses: one failure costs one pause of at least 400
    // ms, two failures cost two pauses of at least 1900 ms together.
    for (auto [status, failures, least_time] : {Case{503, 2, 1900ms}, Case{429, 1, 400ms}, Case{408, 1, 400ms}}) {
        SCOPED_TRACE(status);
        server.clear_requests();
        // The fault lasts for exactly the failing attempts. With 503 and two failures, the third
        // request gets the file, and the server has counted three.
        server.add_fault(fault(FaultKind::Status, "/file.txt", status, failures));
        auto started = Clock::now();
        auto result = run(net->get_counted("/file.txt"));
        auto elapsed = Clock::now() - started;
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(*result, "hello");
        EXPECT_EQ(server.count("/file.txt"), static_cast<std::size_t>(failures + 1));
        EXPECT_GE(elapsed, least_time);
    }
    // Each attempt must have returned its permit, failed ones included; a leak would leave fewer
    // than the default twelve.
    EXPECT_EQ(net->permits_available(), 12u);
}

TEST_F(NetTest, PersistentServerErrorFailsAfterFourAttempts)
{
    auto net = make_net();
    server.add_fault(fault(FaultKind::Status, "/file.txt", 500));
    auto started = Clock::now();
    auto result = run(net->get_counted("/file.txt"));
    auto elapsed = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    // When the attempts are used up the error is Failed and its text names the path. A status that
    // is not retried comes back as Kind::Status, as the next test shows.
    EXPECT_EQ(result.error().kind, FetchError::Kind::Failed);
    EXPECT_EQ(result.error().to_string(), "/file.txt: HTTP 500");
    EXPECT_EQ(server.count("/file.txt"), 4u);
    // Three pauses lie between the four attempts, and together they take at least this long.
    EXPECT_GE(elapsed, 5900ms);
}

TEST_F(NetTest, OtherStatusesAreReturnedWithoutRetry)
{
    auto net = make_net();
    server.add_fault(fault(FaultKind::Status, "/gone.txt", 410));
    server.add_fault(fault(FaultKind::Status, "/bad.txt", 400));
    // The first path has no fault: the file does not exist, so the server's own 404 is tested
    // beside the two forced statuses.
    for (auto [path, status] :
        {std::pair{"/missing.txt", 404}, std::pair{"/gone.txt", 410}, std::pair{"/bad.txt", 400}}) {
        SCOPED_TRACE(path);
        auto result = run(net->get_counted(path));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, FetchError::Kind::Status);
        EXPECT_EQ(result.error().status, status);
        EXPECT_EQ(result.error().to_string(), "HTTP " + std::to_string(status));
        EXPECT_EQ(server.count(path), 1u);
    }
}

TEST_F(NetTest, TransportAndBodyFailuresAreRetried)
{
    auto net = make_net(quick_settings());
    for (auto kind : {FaultKind::Truncate, FaultKind::Reset}) {
        server.clear_requests();
        // The fault hits just the first attempt, so success needs exactly one retry, and two
        // requests are counted.
        server.add_fault(fault(kind, "/big.bin", 0, 1));
        auto result = run(net->get_counted("/big.bin"));
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        // Equality with the whole file also shows that bytes received by the failed attempt were
        // not left in front of the second one's.
        EXPECT_EQ(*result, big);
        EXPECT_EQ(server.count("/big.bin"), 2u);
    }

    server.set_offline(true);
    auto result = run(net->get_counted("/file.txt"));
    server.set_offline(false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FetchError::Kind::Failed);
    EXPECT_THAT(result.error().text, StartsWith("/file.txt: "));
    // The path prefix must be followed by some reason; the wording is left open because it depends
    // on the transport.
    EXPECT_GT(result.error().text.size(), std::string("/file.txt: ").size());
}

// Keeps what a download writes to it, and fails once it would hold more than `room` bytes.
class RecordingSink final : public BodySink {
public:
    std::error_code write(std::string_view piece) override
    {
        // A piece that does not fit is refused whole, so content stays as it was before the
        // failing write.
        if (content.size() + piece.size() > room)
            return std::make_error_code(std::errc::no_space_on_device);
        content.append(piece);
        largest_piece = std::max(largest_piece, piece.size());
        return {};
    }
    // Drops the content for a new attempt but keeps largest_piece, which therefore covers all
    // attempts.
    std::error_code reset() override
    {
        content.clear();
        ++resets;
        return {};
    }

    std::string content;
    std::size_t largest_piece = 0;
    int resets = 0;
    // The largest possible size, so by default the sink never reports that it is full.
    std::size_t room = std::string::npos;
};

TEST_F(NetTest, BodiesLongerThanTheBoundGoToTheSinkAndShorterOnesStayInMemory)
{
    auto settings = quick_settings();
    // Twice the size of big.bin, so that file passes while the endless body further down still
    // reaches a bound quickly.
    settings.largest_body = 2 * kMiB;
    auto net = make_net(settings);
    // Lies between the two files: medium.bin with 48 KiB fits and stays in memory, while big.bin
    // with 1 MiB exceeds it and goes to the sink.
    constexpr std::size_t kHeld = 64 * 1024;
    for (bool counted : {true, false}) {
        RecordingSink sink;
        auto large = run(net->fetch_to("/big.bin", sink, kHeld, 0, counted));
        ASSERT_TRUE(large.has_value()) << large.error().to_string();
        EXPECT_TRUE(large->in_sink);
        EXPECT_TRUE(large->body.empty());
        EXPECT_EQ(sink.content, big);
        // Bytes held back while the size was still unknown must not reach the sink as a piece
        // larger than the memory bound.
        EXPECT_LE(sink.largest_piece, kHeld);

        RecordingSink unused;
        auto small = run(net->fetch_to("/medium.bin", unused, kHeld, 0, counted));
        ASSERT_TRUE(small.has_value()) << small.error().to_string();
        EXPECT_FALSE(small->in_sink);
        EXPECT_EQ(small->body, medium);
        EXPECT_TRUE(unused.content.empty());
    }

    // An attempt cut short starts the sink again; the next one fills it whole, not after the
    // first one's piece (curl itself may send the request again when the connection was reset
    // before any answer, without a reset of the sink).
    for (auto kind : {FaultKind::Truncate, FaultKind::Reset}) {
        SCOPED_TRACE(static_cast<int>(kind));
        server.clear_requests();
        server.add_fault(fault(kind, "/big.bin", 0, 1));
        RecordingSink sink;
        auto result = run(net->fetch_to("/big.bin", sink, kHeld, 0, true));
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_TRUE(result->in_sink);
        EXPECT_EQ(sink.content, big);
        EXPECT_LE(sink.resets, 1);
        EXPECT_EQ(server.count("/big.bin"), 2u);
    }

    // A body that never ends fails at the client's bound, in the sink as in memory.
    server.add_fault(fault(FaultKind::Endless, "/endless*"));
    RecordingSink endless_sink;
    auto endless = run(net->fetch_to("/endless", endless_sink, kHeld, 0, true));
    ASSERT_FALSE(endless.has_value());
    EXPECT_THAT(endless.error().text, HasSubstr("Response body larger than"));
    EXPECT_EQ(net->in_flight(), 0u);
}

TEST_F(NetTest, ASinkThatCannotWriteEndsTheDownloadWithoutAnotherAttempt)
{
    auto net = make_net(quick_settings());
    RecordingSink sink;
    // A quarter of the 1 MiB body fits, so the failure comes in the middle of the transfer, after
    // writes that succeeded.
    sink.room = 256 * 1024;
    auto result = run(net->fetch_to("/big.bin", sink, 64 * 1024, 0, true));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FetchError::Kind::Failed);
    // The sink's own error code is passed on unchanged, so a caller can tell a full disk from a
    // network failure.
    EXPECT_EQ(result.error().write_error, std::errc::no_space_on_device);
    EXPECT_THAT(result.error().text, StartsWith("/big.bin: Cannot store the body: "));
    // A transport failure would be tried again, but a sink that cannot write ends the request
    // after its first attempt.
    EXPECT_EQ(server.count("/big.bin"), 1u);
    EXPECT_EQ(net->in_flight(), 0u);
}

// Keeps what it was given across attempts, as the store's partial files do, and names the point
// to continue from once an answer gave a validator.
class ResumingSink final : public BodySink {
public:
    std::error_code write(std::string_view piece) override
    {
        content.append(piece);
        return {};
    }
    std::error_code reset() override
    {
        content.clear();
        validator.reset();
        ++resets;
        return {};
    }
    std::optional<ResumePoint> resume_point() const override
    {
        if (content.empty() || !validator)
            return std::nullopt;
        return ResumePoint{content.size(), *validator};
    }
    std::error_code begin(const std::optional<BodyValidator>& answered) override
    {
        validator = answered;
        return {};
    }

    std::string content;
    std::optional<BodyValidator> validator;
    int resets = 0;
};

// A body cut off is continued from where it stopped, with the first answer's ETag as If-Range;
// an answer that does not continue it exactly (the whole file again, another file, another start)
// is never joined to what came before: the sink starts again and ends with one answer's body.
TEST_F(NetTest, ACutBodyIsContinuedOnlyWhereTheAnswerContinuesIt)
{
    constexpr std::size_t kHeld = 64 * 1024;
    const std::uint64_t cut = big.size() * 9 / 10;
    // The file as the `change` fault serves it: three bytes changed.
    std::string changed = big;
    for (auto at : {std::size_t{0}, changed.size() / 2, changed.size() - 1})
        changed[at] = static_cast<char>(changed[at] ^ 0x5a);
    struct Case {
        const char* what;
        std::optional<FaultKind> second; // what the answer to the range request does wrong
        const std::string& content; // what the sink ends with
        std::vector<bool> ranged; // which requests asked for a range
        std::uint64_t sent; // body bytes the server sent
    };
    const Case cases[] = {
        {"continued", std::nullopt, big, {false, true}, big.size()},
        {"range ignored", FaultKind::IgnoreRange, big, {false, true}, cut + big.size()},
        {"file changed", FaultKind::Change, changed, {false, true}, cut + big.size()},
        {"wrong Content-Range", FaultKind::WrongRange, big, {false, true, false},
            cut + (big.size() - cut - 1) + big.size()},
    };
    auto net = make_net(quick_settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_faults();
        server.clear_requests();
        auto sent_before = server.body_bytes_sent();
        if (c.second)
            server.add_fault(fault(*c.second, "/big.bin", 0, 1));
        Fault cut_off = fault(FaultKind::Truncate, "/big.bin", 0, 1);
        cut_off.bytes = cut;
        server.add_fault(cut_off); // the newest applies first: the first answer is cut
        ResumingSink sink;
        auto result = run(net->fetch_to("/big.bin", sink, kHeld, 0, true));
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_TRUE(result->in_sink);
        EXPECT_TRUE(sink.content == c.content) << sink.content.size();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.ranged.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(!requests[i].range.empty(), c.ranged[i]);
            if (c.ranged[i]) {
                EXPECT_EQ(requests[i].range, fmt::format("bytes={}-", cut));
                EXPECT_TRUE(requests[i].if_range.starts_with('"')) << requests[i].if_range;
            }
        }
        EXPECT_EQ(server.body_bytes_sent() - sent_before, c.sent);
    }
    EXPECT_EQ(net->in_flight(), 0u);
    EXPECT_EQ(net->permits_available(), 12u);
}

// A date names the first answer as well as an ETag does (a server that sends no strong ETag); a
// date that no longer holds gets the whole body.
TEST_F(NetTest, ALastModifiedDateContinuesTheBodyWhileItHolds)
{
    struct stat info { };
    ASSERT_EQ(::stat((root / "big.bin").c_str(), &info), 0);
    std::tm parts{};
    ::gmtime_r(&info.st_mtim.tv_sec, &parts);
    char date[64];
    ASSERT_GT(std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts), 0u);
    auto net = make_net(quick_settings());
    for (const auto& [validator, ranged] :
        {std::pair{std::string(date), true}, std::pair{std::string("Sat, 01 Jan 2000 00:00:00 GMT"), false}}) {
        SCOPED_TRACE(validator);
        server.clear_requests();
        ResumingSink sink;
        sink.content = big.substr(0, 1000);
        sink.validator = BodyValidator{validator, big.size()};
        auto sent_before = server.body_bytes_sent();
        auto result = run(net->fetch_to("/big.bin", sink, 64 * 1024, 0, true));
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_TRUE(sink.content == big);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].if_range, validator);
        EXPECT_EQ(server.body_bytes_sent() - sent_before, ranged ? big.size() - 1000 : big.size());
        EXPECT_EQ(sink.resets, ranged ? 0 : 1);
    }
}

// A sink that already holds the whole body (a run stopped before it could check it) is handed
// back without a request; its user checks the content.
TEST_F(NetTest, ASinkHoldingTheWholeBodyNeedsNoRequest)
{
    auto net = make_net(quick_settings());
    ResumingSink sink;
    sink.content = big;
    sink.validator = BodyValidator{"\"any\"", big.size()};
    auto result = run(net->fetch_to("/big.bin", sink, 64 * 1024, 0, true));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_TRUE(result->in_sink);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(NetTest, EndlessBodiesFailAtTheLargestBody)
{
    auto settings = quick_settings();
    // Exactly the size of big.bin, so its successful download below also shows that a body may be
    // as large as the bound itself.
    settings.largest_body = 1 << 20;
    auto net = make_net(settings);
    const std::string too_large = "Response body larger than 1048576 bytes";

    server.add_fault(fault(FaultKind::Endless, "/big.bin", 0, 1));
    // The first attempt meets the endless body and breaks the bound; the second gets the real
    // file. Exceeding the bound thus counts as a failure worth a retry.
    auto retried = run(net->get_counted("/big.bin"));
    ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
    EXPECT_EQ(*retried, big);

    server.add_fault(fault(FaultKind::Endless, "/endless*"));
    auto fetched = run(net->get_counted("/endless"));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().to_string(), "/endless: " + too_large);
    EXPECT_EQ(server.count("/endless"), 4u);
    // The error text of a fresh read and of a forward is the bare reason, while the counted
    // request above puts the path in front of it.
    auto fresh = run(net->get_fresh("/endless-fresh", 10s));
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().to_string(), too_large);
    auto forwarded = run(net->forward("GET", "/endless-api", std::nullopt, std::nullopt));
    ASSERT_FALSE(forwarded.has_value());
    EXPECT_EQ(forwarded.error(), too_large);
    EXPECT_EQ(net->in_flight(), 0u);
}

TEST_F(NetTest, EncodedBodiesArriveDecoded)
{
    auto net = make_net();
    server.encode_matching("/enc/gzip.txt", "gzip");
    server.encode_matching("/enc/br.txt", "br");
    for (std::string path : {"/enc/gzip.txt", "/enc/br.txt"}) {
        SCOPED_TRACE(path);
        auto result = run(net->get_counted(path));
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        // The server sent the body encoded, so equality with the plain text proves that the client
        // decoded it.
        EXPECT_EQ(*result, text);
    }
}

TEST_F(NetTest, RequestsCarryTheClientHeaders)
{
    auto net = make_net();
    // The four calls run one after the other, so the recorded requests have the same order as the
    // cache_control entries below.
    ASSERT_TRUE(run(net->get_counted("/file.txt")).has_value());
    ASSERT_TRUE(run(net->get_background("/other.txt", 1 << 20)).has_value());
    ASSERT_TRUE(run(net->get_fresh("/file.txt", 5s)).has_value());
    ASSERT_TRUE(run(net->forward("GET", "/api/x", std::nullopt, std::nullopt)).has_value());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Counted and background downloads ask for revalidation, a fresh read forbids storing, and a
    // forward adds no directive of its own.
    const char* cache_control[] = {"no-cache", "no-cache", "no-store", ""};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].target);
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].user_agent, "KelvaneDesktop/0.1.4");
        EXPECT_EQ(requests[i].accept_encoding, "gzip,br");
        EXPECT_EQ(requests[i].cache_control, cache_control[i]);
    }
}

TEST_F(NetTest, RedirectsAreFollowedButLoopsEnd)
{
    auto net = make_net();
    Fault redirect = fault(FaultKind::Redirect, "/old.txt");
    redirect.location = "/file.txt";
    server.add_fault(redirect);
    auto moved = run(net->get_counted("/old.txt"));
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    EXPECT_EQ(*moved, "hello");

    Fault loop = fault(FaultKind::Redirect, "/loop");
    loop.location = "/loop";
    server.add_fault(loop);
    // A fresh read is used because it makes a single attempt; retries would multiply the number of
    // requests counted below.
    auto result = run(net->get_fresh("/loop", 10s));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FetchError::Kind::Failed);
    // The first request and ten redirects: the redirect limit ended it, not the read's 10 s.
    EXPECT_THAT(result.error().text, HasSubstr("redirects"));
    EXPECT_EQ(server.count("/loop"), 11u);

    // A redirect out of http and https is not followed, whatever the scheme.
    for (const auto* location : {"file:///etc/hostname", "ftp://127.0.0.1/file.txt", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(location);
        // Starts each location from an empty record, so that the single request counted at the end
        // is the one that received the redirect.
        server.clear_faults();
        server.clear_requests();
        Fault elsewhere = fault(FaultKind::Redirect, "/elsewhere");
        elsewhere.location = location;
        server.add_fault(elsewhere);
        auto away = run(net->get_fresh("/elsewhere", 10s));
        ASSERT_FALSE(away.has_value());
        EXPECT_EQ(away.error().kind, FetchError::Kind::Failed);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A redirect leads only to http or https, and from an https origin only to https: a listing that
// decides which code runs carries no digest of its own, so it must not come over plain text.
TEST_F(NetTest, RedirectsLeadOnlyToAllowedSchemes)
{
    struct Case {
        std::string origin;
        std::string_view protocols;
    };
    const Case origins[] = {
        {"https://play.kelvane.example", "https"},
        {"https://127.0.0.1:8443", "https"},
        {"http://127.0.0.1:8787", "http,https"},
        {"http://https.example", "http,https"},
    };
    for (const auto& c : origins)
        EXPECT_EQ(detail::redirect_protocols(c.origin), c.protocols) << c.origin;

    // From the dev server's http origin: another http address is followed, other schemes are not.
    auto net = make_net();
    struct Redirect {
        std::string path;
        std::string location;
        bool followed;
    };
    // The ftp and gopher targets carry the dev server's own port, so they point at something that
    // listens, and the refusal has to come from the scheme.
    const std::vector<Redirect> redirects = {
        {"/to-http", server.origin() + "/file.txt", true},
        {"/to-ftp", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/file.txt", false},
        {"/to-file", "file:///etc/hostname", false},
        {"/to-gopher", "gopher://127.0.0.1:" + std::to_string(server.port()) + "/file.txt", false},
    };
    HttpGetOptions options;
    options.max_bytes = 1024;
    for (const auto& r : redirects) {
        SCOPED_TRACE(r.path + " -> " + r.location);
        Fault redirect = fault(FaultKind::Redirect, r.path);
        redirect.location = r.location;
        server.add_fault(redirect);
        auto fetched = run(net->get_fresh(r.path, 10s));
        // The update client's http_get is a separate path through the network code, called
        // directly on the test thread. It has to follow and refuse the same redirects as Net.
        auto updated = http_get(server.origin() + r.path, options);
        if (r.followed) {
            ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
            EXPECT_EQ(*fetched, "hello");
            ASSERT_TRUE(updated.has_value()) << updated.error();
            EXPECT_EQ(updated->body, "hello");
        } else {
            ASSERT_FALSE(fetched.has_value());
            EXPECT_EQ(fetched.error().kind, FetchError::Kind::Failed);
            EXPECT_FALSE(updated.has_value());
        }
    }
    // One request from get_fresh and one from http_get, both through /to-http; the three refused
    // redirects added none.
    EXPECT_EQ(server.count("/file.txt"), 2u);

    // A transfer under an https origin's rule refuses the same http redirect that was followed above.
    auto client = detail::CurlClient::create({
        .user_agent = "test",
        .connect_timeout = 5s,
        .read_timeout = 5s,
        .largest_body = kMiB,
        .redirect_protocols = std::string(detail::redirect_protocols("https://play.kelvane.example")),
    });
    ASSERT_NE(client, nullptr);
    detail::TransferRequest request;
    // The redirect fault for /to-http was added without a count, so it is still in force here.
    request.url = server.origin() + "/to-http";
    request.total_timeout = 10s;
    auto outcome = run(client->perform(request));
    EXPECT_TRUE(outcome.error.has_value());
    // The refused redirect leaves no status behind, so a caller cannot take the redirect's own
    // answer for a result.
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.body.empty());
    // Unchanged since the check above: the target of the refused redirect was never asked.
    EXPECT_EQ(server.count("/file.txt"), 2u);
}

// Documents parsed whole have a bound of their own, far below the bound of a download; a server
// that sends one without end is given up at that bound.
TEST_F(NetTest, DocumentsHaveTheirOwnBound)
{
    // Read from the defaults instead of being repeated, so the test follows the setting if it
    // changes.
    const std::size_t bound = NetSettings{}.largest_document;
    // Keeps the default bound small, and with it the two files written next, which are as large as
    // the bound.
    ASSERT_LE(bound, 16 * kMiB);
    // The pair marks the edge: a document of exactly the bound is accepted, and one byte more is
    // refused.
    testing::write_file(root / "at-bound.json", std::string(bound, ' '));
    testing::write_file(root / "above-bound.json", std::string(bound + 1, ' '));
    auto net = make_net(quick_settings());

    auto at_bound = run(net->get_fresh("/at-bound.json", 10s));
    ASSERT_TRUE(at_bound.has_value()) << at_bound.error().to_string();
    EXPECT_EQ(at_bound->size(), bound);
    auto document = run(net->get_document("/at-bound.json"));
    ASSERT_TRUE(document.has_value()) << document.error().to_string();

    auto fresh = run(net->get_fresh("/above-bound.json", 10s));
    ASSERT_FALSE(fresh.has_value());
    EXPECT_THAT(fresh.error().text, HasSubstr(std::to_string(bound)));
    auto above = run(net->get_document("/above-bound.json"));
    ASSERT_FALSE(above.has_value());
    EXPECT_EQ(above.error().kind, FetchError::Kind::Failed);
    // Any other download keeps the larger bound.
    auto download = run(net->get_counted("/above-bound.json"));
    ASSERT_TRUE(download.has_value()) << download.error().to_string();
    EXPECT_EQ(download->size(), bound + 1);

    // The bound ends a body that never ends, not the read's minute: the error names the bound.
    server.add_fault(fault(FaultKind::Endless, "/files.json"));
    auto endless = run(net->get_fresh("/files.json", 60s));
    ASSERT_FALSE(endless.has_value());
    EXPECT_THAT(endless.error().text, HasSubstr("larger than"));
}

TEST_F(NetTest, PermitsHoldBackDownloadsButNotFreshReadsOrForwards)
{
    auto net = make_net();
    server.add_fault(fault(FaultKind::Stall, "/slow/*"));
    std::vector<std::future<FetchResult<Bytes>>> stalled;
    // Stalled requests keep their permits, so twelve of them use up the default number.
    for (int i = 0; i < 12; ++i)
        stalled.push_back(start(net->get_counted("/slow/" + std::to_string(i))));
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 12; }));
    EXPECT_EQ(net->permits_available(), 0u);

    auto queued = start(net->get_counted("/other.txt"));
    // A request waiting for a permit already counts as in flight, which makes 13. Waiting for that
    // proves the request has started, so its absence at the server below is due to the missing
    // permit.
    ASSERT_TRUE(wait_until([&] { return net->in_flight() == 13; }));

    // Fresh reads and forwards take no permit; if they did, both calls would hang behind the
    // stalled downloads.
    auto fresh = run(net->get_fresh("/file.txt", 5s));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    EXPECT_EQ(*fresh, "hello");
    auto forwarded = run(net->forward("POST", "/api/echo", "text/plain", "ping"));
    ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
    EXPECT_EQ(forwarded->status, 200);

    EXPECT_EQ(server.count("/other.txt"), 0u);
    EXPECT_FALSE(is_ready(queued));
    for (auto& handle : stalled)
        EXPECT_FALSE(is_ready(handle));

    // Lets the stalled answers finish. Their permits come free, and the queued request can then be
    // sent.
    server.clear_faults();
    for (int i = 0; i < 12; ++i) {
        auto result = join_within(stalled[i], 10s);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value()) << result->error().to_string();
        EXPECT_EQ(**result, "slow " + std::to_string(i));
    }
    auto last = join_within(queued, 10s);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->value_or(""), "other");
    EXPECT_EQ(net->permits_available(), 12u);
    EXPECT_EQ(net->in_flight(), 0u);
}

// A background download is held to its limit from the response head on, and does not count as
// page traffic for wait_idle.
TEST_F(NetTest, ThrottledDownloadKeepsToItsLimitAndLeavesTheNetworkIdle)
{
    auto net = make_net();
    auto started = Clock::now();
    // 1 MiB at 262144 bytes a second takes 4 s, which is the least time checked at the end.
    auto download = start(net->get_background("/big.bin", 262144));
    // Once the server has seen the request the download is under way, so the zero in flight that
    // follows is not just a request that has yet to start.
    ASSERT_TRUE(wait_until([&] { return server.count("/big.bin") == 1; }));
    EXPECT_EQ(net->in_flight(), 0u);
    // Returns although the download still runs, since background requests are left out of the idle
    // count.
    run(net->wait_idle(300ms));
    EXPECT_FALSE(is_ready(download));

    auto result = join_within(download, 20s);
    auto elapsed = Clock::now() - started;
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(**result, big);
    EXPECT_GE(elapsed, 4s);
}

TEST_F(NetTest, ReadTimeoutEndsSilentTransfersButNotThrottledOnes)
{
    auto settings = quick_settings();
    settings.read_timeout = 400ms;
    auto net = make_net(settings);

    // Pauses of about 500 ms between pieces: each would exceed the read timeout if counted. Other
    // requests meanwhile keep the transfer thread looking at its timers during the pauses.
    auto started = Clock::now();
    // 48 KiB at 32 KiB a second takes 1.5 s; the check below allows a little less, 1400 ms.
    auto throttled = start(net->get_background("/medium.bin", 32 * 1024));
    while (!is_ready(throttled) && Clock::now() - started < 60s) {
        EXPECT_TRUE(run(net->get_counted("/file.txt")).has_value());
        std::this_thread::sleep_for(50ms);
    }
    // The loop has done the waiting, so this just collects the result, or finds none if the 60 s
    // ran out.
    auto slow = join_within(throttled, 0s);
    ASSERT_TRUE(slow.has_value());
    ASSERT_TRUE(slow->has_value()) << slow->error().to_string();
    EXPECT_EQ(**slow, medium);
    EXPECT_GE(Clock::now() - started, 1400ms);

    server.encode_matching("/enc/*", "gzip");
    // Combines the rate limit with decoding: a slowed transfer must still give the decoded text in
    // full.
    auto decoded = run(net->get_background("/enc/gzip.txt", 64 * 1024));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, text);

    // A silent transfer is ended by the read timeout, not by the read's own 30 s.
    server.add_fault(fault(FaultKind::Stall, "/file.txt"));
    auto silent = run(net->get_fresh("/file.txt", 30s));
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, FetchError::Kind::Failed);
    EXPECT_THAT(silent.error().text, StartsWith("Read timed out: nothing received for 400 ms"));
}

TEST_F(NetTest, FreshReadIsNotRetriedAndKeepsItsOwnTimeout)
{
    auto net = make_net();
    // Just one request would fail, so a retry would succeed. The error therefore shows that no
    // second attempt was made.
    server.add_fault(fault(FaultKind::Status, "/file.txt", 503, 1));
    auto result = run(net->get_fresh("/file.txt", 5s));
    ASSERT_FALSE(result.has_value());
    // A fresh read reports even a 503 as a status, where a counted request would retry it and end
    // with Failed.
    EXPECT_EQ(result.error().kind, FetchError::Kind::Status);
    EXPECT_EQ(result.error().status, 503);
    EXPECT_EQ(server.count("/file.txt"), 1u);

    // Its own 300 ms end it, not the read timeout of 20 s: the error is the transfer's timeout.
    server.add_fault(fault(FaultKind::Stall, "/other.txt"));
    result = run(net->get_fresh("/other.txt", 300ms));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FetchError::Kind::Failed);
    EXPECT_THAT(result.error().text, StartsWith("Operation timed out after "));
    EXPECT_EQ(net->in_flight(), 0u);
}

TEST_F(NetTest, WaitIdleWaitsForCountedRequestsAndTheQuietPeriod)
{
    // Taken before the Net exists. A Net that has sent nothing must still let the quiet period
    // pass before it counts as idle.
    auto created = Clock::now();
    auto net = make_net();
    run(net->wait_idle(300ms));
    EXPECT_GE(Clock::now() - created, 300ms);

    server.add_fault(fault(FaultKind::Stall, "/file.txt"));
    auto counted = start(net->get_counted("/file.txt"));
    ASSERT_TRUE(wait_until([&] { return server.count("/file.txt") == 1; }));
    // Set on a runtime thread and read on the test thread, hence atomic. It tells the test that
    // the waiter has begun while the request is still stalled.
    std::atomic<bool> waiting{false};
    auto waiter = [&]() -> Task<Clock::time_point> {
        waiting = true;
        co_await net->wait_idle(300ms);
        // Takes the time on the runtime right after the wait ends, so that a delay in the test
        // thread does not enter the comparison with last_done.
        co_return Clock::now();
    };
    auto idle = start(waiter());
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    EXPECT_EQ(net->in_flight(), 1u);

    // The stalled request ends only now, after the waiter began to wait; a waiter that returned
    // while it ran would have returned before its end.
    server.clear_faults();
    ASSERT_TRUE(join_within(counted, 10s).has_value());
    auto idle_at = join_within(idle, 10s);
    ASSERT_TRUE(idle_at.has_value());
    EXPECT_EQ(net->in_flight(), 0u);
    EXPECT_GE(*idle_at - net->last_done(), 300ms);
}

TEST_F(NetTest, ForwardPassesMethodBodyAndContentType)
{
    struct Case {
        std::string method;
        std::optional<std::string> content_type;
        std::optional<Bytes> body;
    };
    auto net = make_net();
    // Covers a method outside the common ones, a body without a type, no body at all, and an empty
    // body with a type. Methods such as "M-SEARCH" must pass as they are.
    const Case cases[] = {
        {"PROPFIND", "application/xml", "<propfind/>"},
        {"POST", std::nullopt, "a=b"},
        {"DELETE", std::nullopt, std::nullopt},
        {"M-SEARCH", "text/plain", ""},
    };
    for (const auto& [method, content_type, body] : cases) {
        SCOPED_TRACE(method);
        server.clear_requests();
        auto result = run(net->forward(method, "/api/dav?depth=1", content_type, body));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->status, 200);
        EXPECT_THAT(result->content_type.value_or(""), HasSubstr("application/json"));
        auto echo = nlohmann::json::parse(result->body);
        EXPECT_EQ(echo["method"], method);
        EXPECT_EQ(echo["path"], "/api/dav?depth=1");

        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, method);
        EXPECT_EQ(requests[0].target, "/api/dav?depth=1");
        // When no type was given, none may arrive: curl adds a form type of its own to posted data
        // unless it is told not to.
        EXPECT_EQ(requests[0].content_type, content_type.value_or(""));
        EXPECT_EQ(requests[0].body, body.value_or(""));
    }
}

TEST_F(NetTest, ForwardReturnsErrorStatusesAndHeadAnswers)
{
    auto net = make_net();
    server.add_fault(fault(FaultKind::Status, "/api/teapot", 418));
    auto teapot = run(net->forward("GET", "/api/teapot", std::nullopt, std::nullopt));
    // For a forward an error status is an ordinary answer to hand on. The error side is for
    // requests that could not be carried out.
    ASSERT_TRUE(teapot.has_value()) << teapot.error();
    EXPECT_EQ(teapot->status, 418);
    EXPECT_FALSE(teapot->body.empty());
    EXPECT_EQ(server.count("/api/teapot"), 1u);

    // The answer to HEAD has no body even if its headers announce a length, so the client must not
    // wait for one.
    auto head = run(net->forward("HEAD", "/api/x", std::nullopt, std::nullopt));
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(net->in_flight(), 0u);
}

TEST_F(NetTest, ForwardRejectsInvalidMethodsWithoutSending)
{
    auto net = make_net();
    // A method must be a plain HTTP token. These break that with a space, no characters at all, a
    // line break that would begin a new header line, separators, and bytes outside ASCII.
    for (std::string method : {"GE T", "", "GET\r\nX-Evil: 1", "G(ET", "G\xC3\x89T", "GET/"}) {
        SCOPED_TRACE(method);
        auto result = run(net->forward(method, "/api/x", std::nullopt, "body"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "invalid HTTP method");
    }
    // The refusal comes before anything is sent, so the server has seen none of the methods.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(net->in_flight(), 0u);
}

// A server that answers every request on one connection with the same raw bytes and closes.
class RawServer {
public:
    explicit RawServer(std::string answer)
        : answer_(std::move(answer))
    {
        acceptor_.open(boost::asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port, which origin() reads back. Binding and
        // listening happen before the thread starts, so a client may connect as soon as the
        // constructor returns.
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, error);
            if (error)
                return;
            boost::asio::streambuf request;
            // Reads to the blank line that ends the headers, which is the whole request for a GET
            // without a body.
            boost::asio::read_until(socket, request, "\r\n\r\n", error);
            boost::asio::write(socket, boost::asio::buffer(answer_), error);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
        });
    }
    // The thread holds a pointer to this object, so it must be neither copied nor moved.
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    ~RawServer()
    {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // The thread uses the members, so it must have ended before they go; destroying a
        // std::thread that was not joined would also terminate the program.
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    std::string answer_;
    boost::asio::io_context io_;
    // Declared after io_, which it is built from, and so destroyed before it.
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// A forwarded answer's content type reaches the page only when it is printable text: one with
// control characters is dropped, the body kept.
TEST(NetForward, ContentTypesWithControlCharactersAreDropped)
{
    // This test does not use the fixture, so it sets the proxy exception itself, before the
    // runtime starts its thread.
    ASSERT_TRUE(bypass_proxies());
    Runtime runtime(1);
    struct Case {
        const char* name;
        std::string content_type;
        std::optional<std::string> forwarded;
    };
    // A tab is the one control character that passes. Other control characters, the delete
    // character 0x7f and bytes above ASCII make the whole value be dropped, not trimmed.
    const std::vector<Case> cases = {
        {"plain", "text/plain; charset=utf-8", std::string("text/plain; charset=utf-8")},
        {"a tab", "text/plain;\tcharset=utf-8", std::string("text/plain;\tcharset=utf-8")},
        {"an escape", "text/html\x1b[0m", std::nullopt},
        {"a bell", std::string("text/html\x07"), std::nullopt},
        {"a delete", "text/html\x7f", std::nullopt},
        {"a byte above ascii", "text/html; charset=\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server("HTTP/1.1 200 OK\r\nContent-Type: " + c.content_type
            + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        auto net = Net::create(server.origin(), "0.1.4", runtime, quick_settings());
        ASSERT_NE(net, nullptr);
        auto answer = runtime.block_on(net->forward("GET", "/api/x", std::nullopt, std::nullopt));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "ok");
        EXPECT_EQ(answer->content_type, c.forwarded);
    }
}

TEST(EncodePath, EncodesEachPiece)
{
    // Slashes stay, doubled ones too, and encoding works byte by byte, so a two-byte character
    // gives two escapes. A percent sign is itself encoded as %25, so a path that is already
    // encoded must not be passed again.
    const std::pair<std::string, std::string> cases[] = {
        {"/a b/c~d", "/a%20b/c~d"},
        {"x//y", "x//y"},
        {"\xC3\xA9", "%C3%A9"},
        {"/Az09-._~/", "/Az09-._~/"},
        {"/100%/?#+", "/100%25/%3F%23%2B"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(encode_path(input), expected) << "input: " << input;
}

TEST_F(NetTest, EncodedPathReachesTheFile)
{
    auto net = make_net();
    // The request goes to "/dir%20name/%C3%A9%2B1.txt", and the server has to decode that back to
    // the name on disk.
    auto result = run(net->get_counted(encode_path("/dir name/\xC3\xA9+1.txt")));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, "accented");
}

// The caller stops waiting (here its request loses a race against a signal of the test): the
// request is cancelled and still finished, both while its transfer runs and while it waits for a
// permit.
TEST_F(NetTest, AbandonedCountedRequestsAreFinished)
{
    auto settings = quick_settings();
    // With a single permit the stalled request keeps the second one waiting, which gives one
    // request in each of the two states.
    settings.permits = 1;
    auto net = make_net(settings);
    // The test holds both mutexes from the start, and releasing one is the signal for that
    // request's caller to give up.
    AsyncMutex running_patience;
    AsyncMutex queued_patience;
    std::atomic<int> given_up{0};
    // Ends once the test lets go of `patience`; the race cancels the request as this ends.
    auto wait_out = [&](AsyncMutex& patience) -> Task<void> {
        auto guard = co_await patience.lock();
        ++given_up;
    };
    auto race = [&](std::string path, AsyncMutex& patience) -> Task<std::size_t> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The operator cancels the side that loses and waits for it to end before it returns.
        // Index 0 would mean that the request won, 1 that the patience ran out.
        auto winner = co_await (net->get_counted(std::move(path)) || wait_out(patience));
        co_return winner.index();
    };
    auto running_holds = run(running_patience.lock());
    auto queued_holds = run(queued_patience.lock());
    server.add_fault(fault(FaultKind::Stall, "/file.txt"));
    // Remembered so that the end can show that cancelled requests update last_done too, which
    // wait_idle measures its quiet period from.
    auto before = net->last_done();
    auto running = start(race("/file.txt", running_patience));
    ASSERT_TRUE(wait_until([&] { return server.count("/file.txt") == 1; }));
    auto queued = start(race("/other.txt", queued_patience));
    ASSERT_TRUE(wait_until([&] { return net->in_flight() == 2; }));

    // Gives up while still waiting for the permit that the stalled request holds.
    queued_holds.reset();
    ASSERT_TRUE(wait_until([&] { return given_up == 1; }));
    EXPECT_EQ(server.count("/other.txt"), 0u);
    // Then the running one gives up while its transfer runs; the permit goes to the queued one,
    // which finishes without sending anything.
    running_holds.reset();
    auto running_winner = join_within(running, 30s);
    auto queued_winner = join_within(queued, 30s);
    server.clear_faults();
    ASSERT_TRUE(running_winner.has_value());
    ASSERT_TRUE(queued_winner.has_value());
    EXPECT_EQ(*running_winner, 1u);
    EXPECT_EQ(*queued_winner, 1u);
    EXPECT_TRUE(wait_until([&] { return net->in_flight() == 0; }));
    EXPECT_GT(net->last_done(), before);
    // The one permit is back, although one holder was cancelled in mid-transfer and the other
    // request while it was queued.
    EXPECT_EQ(net->permits_available(), 1u);
    EXPECT_EQ(server.count("/other.txt"), 0u);
}

// A request cancelled while it sleeps between attempts ends at once: no second attempt, nothing
// left counted. The back-off is an hour, so only the cancellation can end the sleep.
TEST_F(NetTest, CancellationEndsTheBackOffSleep)
{
    auto settings = quick_settings();
    settings.backoff = {1h, 1h, 1h};
    auto net = make_net(settings);
    AsyncMutex patience;
    auto race = [&]() -> Task<std::size_t> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The test holds this mutex, so the lock cannot win the race until the test releases it.
        auto winner = co_await (net->get_counted("/file.txt") || patience.lock());
        co_return winner.index();
    };
    auto holds = run(patience.lock());
    server.add_fault(fault(FaultKind::Status, "/file.txt", 503));
    auto racing = start(race());
    // Waits for the first attempt to reach the server, so the cancellation does not come before
    // anything was sent.
    ASSERT_TRUE(wait_until([&] { return server.count("/file.txt") == 1; }));
    holds.reset();
    auto winner = join_within(racing, 30s);
    ASSERT_TRUE(winner.has_value()) << "the back-off sleep was not cancelled";
    EXPECT_EQ(*winner, 1u);
    EXPECT_TRUE(wait_until([&] { return net->in_flight() == 0; }));
    EXPECT_EQ(server.count("/file.txt"), 1u);
}

// A throttled download whose whole body is in is held back until the bytes have had their time
// (five bytes at one byte a second: five seconds). Destroying the Net meanwhile delivers it whole.
TEST_F(NetTest, DestroyingNetDeliversHeldBackThrottledResults)
{
    auto net = make_net();
    // At one byte a second the five bytes of "hello" are held back for about five seconds, which
    // leaves time to destroy the Net first.
    auto pending = start(net->get_background("/file.txt", 1));
    ASSERT_TRUE(wait_until([&] { return server.count("/file.txt") == 1; }));
    std::this_thread::sleep_for(1s); // the five bytes are in long before this
    EXPECT_FALSE(is_ready(pending));
    // The task runs on the fixture's runtime, which outlives the Net, so its future can still be
    // completed after this.
    net.reset();
    auto result = join_within(pending, 30s);
    ASSERT_TRUE(result.has_value()) << "the held-back result was never delivered";
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(**result, "hello");
}

TEST_F(NetTest, DestroyingNetEndsRunningRequests)
{
    for (int i = 0; i < 20; ++i) {
        auto net = make_net();
        ASSERT_TRUE(run(net->get_counted("/file.txt")).has_value());
    }
    // The stalled request's own limits are an hour: only the destruction can end it (the minute
    // keeps a request that waits for its limits from hanging the test).
    auto settings = quick_settings();
    settings.read_timeout = 1h;
    auto net = make_net(settings);
    server.add_fault(fault(FaultKind::Stall, "/file.txt"));
    auto pending = start(net->get_fresh("/file.txt", 1h));
    ASSERT_TRUE(wait_until([&] { return server.count("/file.txt") == 21; }));
    net.reset();
    auto result = join_within(pending, 60s);
    ASSERT_TRUE(result.has_value()) << "destroying the Net did not end the stalled request";
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text, "the HTTP client was shut down");
}

// Run by net_without_curl, where the libcurl.so.4 found first has none of curl's functions.
using WithoutCurl = NetTest;

TEST_F(WithoutCurl, EveryRequestFailsAtOnceWithTheReason)
{
    auto net = make_net(quick_settings());
    // The first may be queued before the curl thread finds out, the second comes after.
    for (int request = 0; request < 2; ++request) {
        auto pending = start(net->get_counted("/file.txt"));
        auto result = join_within(pending, 60s);
        ASSERT_TRUE(result.has_value()) << "request " << request << " waited for a library that cannot be used";
        ASSERT_FALSE(result->has_value());
        EXPECT_THAT(result->error().text, HasSubstr("the HTTP library could not be loaded"));
        EXPECT_THAT(result->error().text, HasSubstr("lacks a function"));
    }
    EXPECT_EQ(server.count("/file.txt"), 0U);
}

} // namespace
} // namespace kelvane
