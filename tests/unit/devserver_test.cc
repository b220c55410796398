/*
 * Runs a DevServer inside the test process and talks to it over loopback sockets, comparing
 * statuses, headers and raw bytes with files the tests wrote themselves. The fixture fills a
 * temporary root and starts a server; a test then changes the server's behaviour, either by
 * calling it directly or through requests under /__control/, and looks at what a Client or libcurl
 * receives. Faults, latency, range support and the request record live in the server and outlast a
 * single request, so the order of calls matters: a fault has to be added before the request it
 * should hit, and a counted one is used up by the requests it matches. The last tests check the
 * fault parser and the glob matcher without a server.
 */
#include "devserver/devserver.h"
#include "devserver/faults.h"
#include "store/store.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace kelvane::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using testing::random_bytes;
using testing::TempDir;
using testing::write_file;
using Response = http::response<http::string_body>;

// The longest one wait may take, not a delay: a wait ends as soon as its handlers have run, so
// only a failing test spends the whole time.
constexpr auto kLimit = 30s;

// A connection to the server whose every wait is bounded, so that a misbehaving server fails the
// test instead of hanging it.
class Client {
public:
    explicit Client(std::uint16_t port)
    {
        // The overload that takes an error code does not throw, so a refused connection becomes a
        // value that the offline tests can compare.
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), connect_error_);
    }

    [[nodiscard]] boost::system::error_code connect_error() const { return connect_error_; }

    // Bytes of an answer that have arrived and not been read, without waiting for any.
    [[nodiscard]] std::size_t arrived()
    {
        // available() gives 0 when it fails, so a broken socket counts only what is already in
        // buffer_. Both places have to be added up, because a read may have moved bytes from the
        // socket into buffer_.
        boost::system::error_code ignored;
        return buffer_.size() + socket_.available(ignored);
    }

    // Only writes, so that a caller can read the answer raw, leave it waiting, or read it after
    // changing the server. The given fields are applied with set(), which replaces a field of the
    // same name: the last of two duplicates wins, and a caller can override Host.
    void send_request(std::string_view method, std::string_view target, std::string body = {},
        std::vector<std::pair<http::field, std::string>> fields = {})
    {
        http::request<http::string_body> request;
        request.method_string(method);
        request.target(target);
        // 11 stands for HTTP/1.1, where connections persist unless one side says otherwise. The
        // tests that send several requests through one Client rely on that.
        request.version(11);
        request.set(http::field::host, "127.0.0.1");
        for (auto& [name, value] : fields)
            request.set(name, value);
        request.body() = std::move(body);
        // prepare_payload() writes the Content-Length that tells the server where the body ends.
        // With an empty body no length field is sent, which HTTP/1.1 reads as a request without a
        // body.
        if (!request.body().empty())
            request.prepare_payload();
        // A failed write shows in the read that follows.
        boost::system::error_code ignored;
        http::write(socket_, request, ignored);
    }

    // One whole response; the body is skipped for HEAD.
    std::expected<Response, boost::system::error_code> read_response(bool head = false)
    {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        // An answer to HEAD may carry the Content-Length of a body that does not follow. Without
        // the skip the parser would wait for those bytes until the time limit.
        parser.skip(head);
        boost::system::error_code error;
        // The read may take in more than this one answer. The surplus stays in buffer_, which is
        // why the buffer is a member and not a local: the next read starts with it.
        http::async_read(socket_, buffer_, parser, [&](boost::system::error_code e, std::size_t) { error = e; });
        run();
        // Covers a closed connection, a malformed or shortened answer, and the time limit, which
        // arrives here as operation_aborted from the cancel in run().
        if (error)
            return std::unexpected(error);
        return parser.release();
    }

    // Sends one request and waits for its answer, so the answers on a connection cannot be mixed
    // up. The method also decides how the answer is parsed: exactly "HEAD" means that no body is
    // expected.
    std::expected<Response, boost::system::error_code> request(std::string_view method, std::string_view target,
        std::string body = {}, std::vector<std::pair<http::field, std::string>> fields = {})
    {
        send_request(method, target, std::move(body), std::move(fields));
        return read_response(method == "HEAD");
    }

    // Bytes received until the server closes the connection, an error, or `limit`; `ended` tells
    // which (eof, connection_reset, or operation_aborted for the time limit).
    std::string read_until_closed(boost::system::error_code& ended, std::chrono::milliseconds limit = kLimit)
    {
        // Bytes that an earlier read left in buffer_ came first on the wire, so they start the
        // result. They are consumed at once so that no later read sees them again.
        std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        std::array<char, 4096> chunk{};
        // Declared before it is assigned so that the lambda can name itself and start the next
        // read. It captures locals by reference, which holds only because run() does not return
        // while a read is pending.
        std::function<void(boost::system::error_code, std::size_t)> on_read;
        on_read = [&](boost::system::error_code error, std::size_t size) {
            // Appended before the error is looked at, so bytes delivered together with an error
            // are kept.
            received.append(chunk.data(), size);
            if (error) {
                ended = error;
                return;
            }
            socket_.async_read_some(asio::buffer(chunk), on_read);
        };
        socket_.async_read_some(asio::buffer(chunk), on_read);
        run(limit);
        return received;
    }

    // The response head (through its empty line), or what came before an error or the time limit.
    std::string read_head()
    {
        std::string received;
        std::size_t got = 0;
        // The read works in chunks and can run past the empty line; n counts only up to and
        // including the delimiter. It takes bytes from the socket and does not look into buffer_,
        // so it belongs at a point where buffer_ is empty, such as after the first request on a
        // connection.
        asio::async_read_until(socket_, asio::dynamic_buffer(received), "\r\n\r\n",
            [&](boost::system::error_code, std::size_t n) { got = n; });
        run();
        // Bytes past the head stay for the reads that follow.
        auto rest = received.substr(got);
        // prepare() hands out writable space behind the bytes already held, and commit() makes the
        // copied part readable. Without the commit the bytes would be lost to the next read.
        auto space = buffer_.prepare(rest.size());
        asio::buffer_copy(space, asio::buffer(rest));
        buffer_.commit(rest.size());
        return received.substr(0, got);
    }

    // Exactly `size` bytes, or what came before an error or the time limit.
    std::string read_bytes(std::size_t size)
    {
        // Reads from the socket alone and not from buffer_. The callers use it for a body that the
        // server held back until after the head was read, so none of it is waiting in buffer_. The
        // string is created at full size because the read fills it in place, and is cut to what
        // arrived afterwards.
        std::string received(size, '\0');
        std::size_t got = 0;
        asio::async_read(socket_, asio::buffer(received), [&](boost::system::error_code, std::size_t n) { got = n; });
        run();
        received.resize(got);
        return received;
    }

private:
    // Drives the pending read to its end on the calling thread. On return no handler is left,
    // which lets the callers capture their locals by reference.
    void run(std::chrono::milliseconds limit = kLimit)
    {
        // An io_context that has run out of work counts as stopped, and run_for() would then
        // return at once. The restart is needed for the second and later reads of a Client.
        io_.restart();
        io_.run_for(limit);
        // Not stopped means that the read is still pending at the time limit. The cancel makes it
        // complete with operation_aborted, and the second run() lets its handler execute now and
        // not after the caller's locals are gone. The socket itself stays open and can be read
        // again.
        if (!io_.stopped()) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
        }
    }

    // Declared before socket_, which is built from it. Members are destroyed in reverse order, so
    // the context outlives the socket.
    asio::io_context io_;
    tcp::socket socket_{io_};
    beast::flat_buffer buffer_;
    boost::system::error_code connect_error_;
};

// Sets only what the faults have in common and leaves the other fields at their defaults; callers
// fill in status, location or bytes afterwards. Without a count the fault's limit stays unset, and
// such tests end the fault by clearing it or by letting the server go.
Fault make_fault(FaultKind kind, std::string pattern, std::optional<int> count = std::nullopt)
{
    Fault fault;
    fault.kind = kind;
    fault.pattern = std::move(pattern);
    fault.count = count;
    return fault;
}

Fault status_fault(std::string pattern, std::uint16_t status, std::optional<int> count = std::nullopt)
{
    auto fault = make_fault(FaultKind::Status, std::move(pattern), count);
    fault.status = status;
    return fault;
}

Fault redirect_fault(std::string pattern, std::string location, std::optional<int> count)
{
    auto fault = make_fault(FaultKind::Redirect, std::move(pattern), count);
    fault.location = std::move(location);
    return fault;
}

std::string header(const Response& response, http::field field)
{
    // Beast returns an empty view for a field that is not there, so a missing header and an empty
    // one look the same. The expected values use "" for a header that must be absent.
    return std::string(response[field]);
}

// GoogleTest creates a new fixture object for each test, so faults, latency and recorded requests
// do not carry over from one test to the next.
class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(root_ / "index.html", "<!doctype html><title>game</title>");
        write_file(root_ / "app.js", script_);
        write_file(root_ / "data" / "blob.bin", blob_);
        write_file(root_ / "levels" / "index.html", "levels");
        // The file lies in a second directory and is reachable from the root only through the
        // symlink made next. Its path contains nothing suspicious, so a check of the path text
        // alone would let it through.
        write_file(outside_ / "secret.txt", "secret");
        std::filesystem::create_symlink(outside_ / "secret.txt", root_ / "escape.txt");
        Options options;
        options.root = root_.path();
        server_ = std::make_unique<DevServer>(options);
    }

    // Asks the running server, so it must not be called after a test has reset server_. It still
    // answers while the server is offline.
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

    TempDir root_;
    TempDir outside_;
    // The 2000 lines differ only in a number, so the text compresses well; the gzip test expects
    // less than a quarter of its size.
    std::string script_ = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i)
            text += "console.log('frame " + std::to_string(i) + "');\n";
        return text;
    }();
    std::string blob_ = random_bytes(200 * 1024, 7);
    // Declared last so that the server is destroyed before the directories it serves. Being a
    // pointer, it can also be reset in the middle of a test to stop the server.
    std::unique_ptr<DevServer> server_;
};

// All cases run on one keep-alive connection, so an answer that breaks the connection or leaves
// bytes behind also fails the cases after it.
TEST_F(DevServerTest, ServesFilesFromTheRootAndNothingOutsideIt)
{
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string content_type;
        std::string body; // checked when status is 200
    };
    // The 400 answers are for targets that are wrong as text: a parent segment written plainly, as
    // %2e%2E or with an encoded slash, and a broken escape. The symlink has a proper path and gets
    // 403 instead. A query does not take part in finding the file.
    const Case cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>game</title>"},
        {"GET", "/app.js", 200, "text/javascript; charset=utf-8", script_},
        {"GET", "/data/blob.bin", 200, "application/octet-stream", blob_},
        {"GET", "/levels/", 200, "text/html; charset=utf-8", "levels"},
        {"GET", "/app.js?v=3", 200, "text/javascript; charset=utf-8", script_},
        {"HEAD", "/data/blob.bin", 200, "application/octet-stream", ""},
        {"GET", "/missing.png", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/../index.html", 400, "text/plain; charset=utf-8", ""},
        {"GET", "/data/%2e%2E/index.html", 400, "text/plain; charset=utf-8", ""},
        {"GET", "/..%2fetc/passwd", 400, "text/plain; charset=utf-8", ""},
        {"GET", "/bad%zzescape", 400, "text/plain; charset=utf-8", ""},
        {"GET", "/escape.txt", 403, "text/plain; charset=utf-8", ""},
        {"POST", "/app.js", 405, "text/plain; charset=utf-8", ""},
    };
    Client client(port());
    ASSERT_FALSE(client.connect_error());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto response = client.request(c.method, c.target);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(header(*response, http::field::content_type), c.content_type);
        EXPECT_TRUE(response->keep_alive());
        if (c.status == 200 && c.method == "GET") {
            EXPECT_EQ(response->body(), c.body);
        }
        // Compares with the size of the blob because that is the only HEAD target in the table. A
        // HEAD case for another file would need its own expected size.
        if (c.method == "HEAD") {
            EXPECT_EQ(header(*response, http::field::content_length), std::to_string(blob_.size()));
            EXPECT_TRUE(response->body().empty());
        }
    }
}

TEST_F(DevServerTest, EchoesAnyApiMethodAndRecordsEveryRequestButControlOnes)
{
    const std::string body = random_bytes(5000, 3);
    Client client(port());
    auto propfind = client.request("PROPFIND", "/api/x?y=%20", body, {{http::field::content_type, "text/xml"}});
    ASSERT_TRUE(propfind.has_value());
    EXPECT_EQ(propfind->result_int(), 200);
    EXPECT_EQ(header(*propfind, http::field::content_type), "application/json");
    auto echo = nlohmann::json::parse(propfind->body());
    EXPECT_EQ(echo["method"], "PROPFIND");
    EXPECT_EQ(echo["path"], "/api/x?y=%20");
    EXPECT_EQ(echo["contentType"], "text/xml");
    EXPECT_EQ(echo["length"], body.size());
    EXPECT_EQ(echo["sha256"], kelvane::digest(body));

    auto get = client.request("GET", "/api/status", "", {{http::field::user_agent, "KelvaneDesktop/0.1.4"}});
    ASSERT_TRUE(get.has_value());
    auto plain = nlohmann::json::parse(get->body());
    // A request without a Content-Type is echoed as JSON null, not as an empty string.
    EXPECT_TRUE(plain["contentType"].is_null());
    EXPECT_EQ(plain["length"], 0);
    EXPECT_EQ(plain["sha256"], kelvane::digest(""));

    ASSERT_TRUE(client.request("GET", "/missing.txt").has_value());
    // Made only to show that it leaves no trace: four requests are sent in this test, and three
    // are recorded.
    ASSERT_TRUE(client.request("GET", "/__control/requests").has_value());

    auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].method, "PROPFIND");
    EXPECT_EQ(recorded[0].target, "/api/x?y=%20");
    EXPECT_EQ(recorded[0].content_type, "text/xml");
    EXPECT_EQ(recorded[0].body, body);
    EXPECT_EQ(recorded[1].user_agent, "KelvaneDesktop/0.1.4");
    EXPECT_EQ(recorded[2].target, "/missing.txt");
    // count() goes by the path without its query, while the recorded target keeps the query. The
    // same request therefore counts once as /api/x and not at all as /api/x?y=%20.
    EXPECT_EQ(server_->count("/api/x"), 1u);
    EXPECT_EQ(server_->count("/api/x?y=%20"), 0u);
    server_->clear_requests();
    EXPECT_TRUE(server_->requests().empty());
}

// Faults whose effect shows in one complete answer.
TEST_F(DevServerTest, AnswerFaultsApplyToMatchingPathsForTheirCount)
{
    struct Case {
        std::string name;
        Fault fault;
        std::function<void(const Response&)> check;
    };
    // Each fault has a count of 2, matching the two faulted requests in the loop below. It is then
    // used up, so the next case starts clean without clearing. The client does not follow
    // redirects, which is why the 302 itself can be checked.
    const Case cases[] = {
        {"status", status_fault("*.js", 503, 2),
            [](const Response& response) { EXPECT_EQ(response.result_int(), 503); }},
        {"redirect", redirect_fault("/app.*", "/moved.js", 2),
            [](const Response& response) {
                EXPECT_EQ(response.result_int(), 302);
                EXPECT_EQ(header(response, http::field::location), "/moved.js");
            }},
        {"corrupt", make_fault(FaultKind::Corrupt, "/app.js", 2),
            [this](const Response& response) {
                // A corrupted answer keeps its status and length, so only a comparison of the
                // bytes can tell it from a good one.
                EXPECT_EQ(response.result_int(), 200);
                EXPECT_EQ(response.body().size(), script_.size());
                EXPECT_NE(response.body(), script_);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->add_fault(c.fault);
        Client client(port());
        for (int i = 0; i < 2; ++i) {
            auto faulted = client.request("GET", "/app.js");
            ASSERT_TRUE(faulted.has_value()) << faulted.error().message();
            c.check(*faulted);
        }
        auto other = client.request("GET", "/index.html");
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->result_int(), 200) << "the pattern does not match";
        auto spent = client.request("GET", "/app.js");
        ASSERT_TRUE(spent.has_value());
        EXPECT_EQ(spent->result_int(), 200) << "the count is spent";
        EXPECT_EQ(spent->body(), script_);
    }
}

TEST_F(DevServerTest, NewestMatchingFaultWinsAndClearingRemovesAll)
{
    // The broad fault goes in first and the narrow one second, with a count of 1. The first
    // request meets the newer fault and gets 429; that one is then spent, and the second falls
    // back to 500.
    server_->add_fault(status_fault("*", 500));
    server_->add_fault(status_fault("/app.js", 429, 1));
    Client client(port());
    EXPECT_EQ(client.request("GET", "/app.js")->result_int(), 429);
    EXPECT_EQ(client.request("GET", "/app.js")->result_int(), 500);
    server_->clear_faults();
    EXPECT_EQ(client.request("GET", "/app.js")->result_int(), 200);
}

TEST_F(DevServerTest, TruncateAnnouncesTheWholeBodyAndClosesAfterHalf)
{
    // No byte count is set, so the cut falls at half of the body: 102400 bytes for a blob of
    // 204800. The answer is read raw because a parser would only report the short body as an
    // error.
    server_->add_fault(make_fault(FaultKind::Truncate, "/data/*"));
    Client client(port());
    client.send_request("GET", "/data/blob.bin");
    boost::system::error_code ended;
    auto received = client.read_until_closed(ended);
    // An orderly end of the stream, unlike the connection_reset that the Reset fault must produce.
    EXPECT_EQ(ended, asio::error::eof);
    auto head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_THAT(received.substr(0, head_end), ::testing::HasSubstr("Content-Length: " + std::to_string(blob_.size())));
    auto body = received.substr(head_end + 4);
    EXPECT_EQ(body, blob_.substr(0, blob_.size() / 2));
}

// Ranges as a resuming client asks for them: one range, with If-Range naming the first answer's
// ETag or date; anything else the server does not answer as a range gets the whole file. All on
// one keep-alive connection.
TEST_F(DevServerTest, AnswersSingleRangesWhileTheValidatorHolds)
{
    Client client(port());
    auto whole = client.request("GET", "/data/blob.bin");
    ASSERT_TRUE(whole.has_value());
    const auto etag = header(*whole, http::field::etag);
    const auto date = header(*whole, http::field::last_modified);
    // A leading quote marks a strong ETag; a weak one starts with W/. If-Range accepts only a
    // strong match, so the case with the weak form expects the whole file.
    ASSERT_TRUE(etag.starts_with('"')) << etag;
    ASSERT_FALSE(date.empty());
    EXPECT_EQ(header(*whole, http::field::accept_ranges), "bytes");
    const auto size = blob_.size();
    struct Case {
        std::string what;
        std::string range;
        std::string if_range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // Range positions count from 0 and include the last byte. For a blob of 204800 bytes,
    // bytes=1000- gives 1000-204799/204800, bytes=10-19 gives ten bytes, and bytes=-5 gives
    // 204795-204799. A start equal to the size is one past the last byte and gets 416, with the
    // size in Content-Range.
    const Case cases[] = {
        {"the rest", "bytes=1000-", etag, 206, fmt::format("bytes 1000-{}/{}", size - 1, size), blob_.substr(1000)},
        {"by date", "bytes=1000-", date, 206, fmt::format("bytes 1000-{}/{}", size - 1, size), blob_.substr(1000)},
        {"no If-Range", "bytes=10-19", "", 206, fmt::format("bytes 10-19/{}", size), blob_.substr(10, 10)},
        {"suffix", "bytes=-5", "", 206, fmt::format("bytes {}-{}/{}", size - 5, size - 1, size),
            blob_.substr(size - 5)},
        {"another ETag", "bytes=1000-", "\"other\"", 200, "", blob_},
        {"weak form of the ETag", "bytes=1000-", "W/" + etag, 200, "", blob_},
        {"another date", "bytes=1000-", "Sat, 01 Jan 2000 00:00:00 GMT", 200, "", blob_},
        {"several ranges", "bytes=0-1,5-6", "", 200, "", blob_},
        {"past the end", fmt::format("bytes={}-", size), etag, 416, fmt::format("bytes */{}", size), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<http::field, std::string>> fields{{http::field::range, c.range}};
        // An empty value stands for a request without If-Range; sending the field empty would be a
        // different case.
        if (!c.if_range.empty())
            fields.emplace_back(http::field::if_range, c.if_range);
        auto response = client.request("GET", "/data/blob.bin", {}, fields);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(header(*response, http::field::content_range), c.content_range);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole binary
        // body.
        EXPECT_TRUE(response->body() == c.body) << response->body().size();
    }

    // The faults of a resumed download: the whole file, a changed file (the server's If-Range
    // check then fails), a range a byte later than asked, and no ranges at all.
    std::string changed = blob_;
    // The expected body is made with the same helper, so the case holds only while the Change
    // fault alters the file in the same way as this call.
    corrupt_bytes(changed);
    struct FaultCase {
        FaultKind kind;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // IgnoreRange and Change both give 200 with a full body, but only Change gives different bytes
    // and a different ETag. WrongRange still says 206, and its Content-Range is honest about
    // starting at 1001, so a client can notice the shift only by checking that header.
    const FaultCase faulted[] = {
        {FaultKind::IgnoreRange, 200, "", blob_},
        {FaultKind::Change, 200, "", changed},
        {FaultKind::WrongRange, 206, fmt::format("bytes 1001-{}/{}", size - 1, size), blob_.substr(1001)},
    };
    const std::vector<std::pair<http::field, std::string>> resume{
        {http::field::range, "bytes=1000-"}, {http::field::if_range, etag}};
    for (const auto& c : faulted) {
        SCOPED_TRACE(fault_kind_name(c.kind));
        // The count of 1 is spent on the request that follows, so the faults do not pile up for
        // the later cases.
        server_->add_fault(make_fault(c.kind, "/data/*", 1));
        auto response = client.request("GET", "/data/blob.bin", {}, resume);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(header(*response, http::field::content_range), c.content_range);
        EXPECT_TRUE(response->body() == c.body);
        if (c.kind == FaultKind::Change) {
            EXPECT_NE(header(*response, http::field::etag), etag);
        }
    }
    server_->set_ranges(false);
    auto unranged = client.request("GET", "/data/blob.bin", {}, resume);
    ASSERT_TRUE(unranged.has_value());
    EXPECT_EQ(unranged->result_int(), 200u);
    // The truncation below cuts a partial answer, so ranges have to be back on before it.
    server_->set_ranges(true);

    // A cut after a given number of bytes, of the range asked for.
    auto cut = make_fault(FaultKind::Truncate, "/data/*", 1);
    // Replaces the default of half the body. The count starts at the beginning of the range, so
    // the client gets bytes 1000 to 1299 of the file.
    cut.bytes = 300;
    server_->add_fault(cut);
    // Has to be the last request on this client, because the truncation closes the connection.
    client.send_request("GET", "/data/blob.bin", {}, resume);
    boost::system::error_code ended;
    auto received = client.read_until_closed(ended);
    auto head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(received.substr(head_end + 4), blob_.substr(1000, 300));
}

TEST_F(DevServerTest, ResetDropsTheConnectionWithoutAnAnswer)
{
    server_->add_fault(make_fault(FaultKind::Reset, "/app.js", 1));
    Client client(port());
    client.send_request("GET", "/app.js");
    boost::system::error_code ended;
    auto received = client.read_until_closed(ended);
    // The client must see an abrupt reset, not the orderly end of a truncated answer, and not one
    // byte before it.
    EXPECT_EQ(ended, asio::error::connection_reset);
    EXPECT_TRUE(received.empty());
    // Needs a new connection because the first one is gone. The count of 1 is spent, so the answer
    // is normal.
    EXPECT_EQ(Client(port()).request("GET", "/app.js")->result_int(), 200);
}

TEST_F(DevServerTest, StallSendsTheHeadAndHoldsTheBodyUntilFaultsAreCleared)
{
    server_->add_fault(make_fault(FaultKind::Stall, "/app.js"));
    Client client(port());
    client.send_request("GET", "/app.js");
    EXPECT_THAT(client.read_head(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    boost::system::error_code ended;
    // Here the time limit is the expected outcome, so it is kept short. The call also empties
    // buffer_, so a body byte that arrived along with the head would show up in the result.
    auto held = client.read_until_closed(ended, 300ms);
    EXPECT_EQ(ended, asio::error::operation_aborted) << "the connection stays open";
    EXPECT_EQ(held, "") << "no body byte before the release";

    server_->clear_faults();
    EXPECT_EQ(client.read_bytes(script_.size()), script_);
    auto next = client.request("GET", "/index.html");
    ASSERT_TRUE(next.has_value()) << "the connection is usable after the release";
    EXPECT_EQ(next->result_int(), 200);
}

TEST_F(DevServerTest, StoppingDoesNotWaitForStalledConnections)
{
    server_->add_fault(make_fault(FaultKind::Stall, "*"));
    Client client(port());
    client.send_request("GET", "/app.js");
    // Waiting for the head makes sure that the stall is in progress before the server is stopped.
    // Otherwise the test could stop a server that had not yet seen the request.
    ASSERT_THAT(client.read_head(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << "the answer is stalled";
    boost::system::error_code ended;
    // Destroys the server on this thread while the answer is still held. The test gets past this
    // line only if the destructor does not wait for the stall to be released.
    server_.reset();
    client.read_until_closed(ended);
    // Either an orderly close or a reset will do; only running into the time limit means that the
    // connection was left open.
    EXPECT_NE(ended, asio::error::operation_aborted) << "the server closed the connection when it stopped";
}

TEST_F(DevServerTest, LatencyDelaysAnswersButNotControlRequests)
{
    constexpr auto kLatency = 300ms;
    server_->set_latency(kLatency);
    Client client(port());
    // Taken before the request is sent, so a slow machine can only lengthen the measured time and
    // not make the lower bound fail.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.request("GET", "/index.html").has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, kLatency);

    // A request held for longer than the test runs: whatever is answered while it waits was not
    // delayed. The latency a request gets is the one set when it arrived.
    server_->set_latency(1h);
    Client held(port());
    held.send_request("GET", "/index.html");
    // send_request() returns before the server has seen the request. Setting the latency back to
    // zero too early would let the request arrive without a delay, so the loop waits until it is
    // counted. The expected count is 2 because /index.html was already requested once above.
    for (auto deadline = std::chrono::steady_clock::now() + kLimit;
         server_->count("/index.html") < 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_->count("/index.html"), 2u) << "the held request did not arrive";
    EXPECT_TRUE(client.request("GET", "/__control/state").has_value());
    server_->set_latency(0ms);
    EXPECT_TRUE(client.request("GET", "/index.html").has_value());
    EXPECT_EQ(held.arrived(), 0u) << "the held request was answered before the others";
}

TEST_F(DevServerTest, OfflineRefusesConnectionsAndComesBackOnTheSamePort)
{
    Client kept(port());
    ASSERT_EQ(kept.request("GET", "/index.html")->result_int(), 200);
    // Kept from before the switch so that the port can be compared after the server has come back.
    const auto original_port = port();

    server_->set_offline(true);
    EXPECT_EQ(Client(original_port).connect_error(), asio::error::connection_refused);
    // The write may still succeed on this side; the result that counts is the read, which must
    // fail.
    kept.send_request("GET", "/index.html");
    EXPECT_FALSE(kept.read_response().has_value()) << "an open keep-alive connection is not served either";

    server_->set_offline(false);
    EXPECT_EQ(port(), original_port);
    Client again(original_port);
    ASSERT_FALSE(again.connect_error());
    EXPECT_EQ(again.request("GET", "/index.html")->result_int(), 200);
}

// Polls until `refused` holds for a fresh connection, at most `limit`.
bool wait_for_refusal(std::uint16_t port, bool refused, std::chrono::milliseconds limit)
{
    // Comparing the outcome with `refused` lets one loop wait for either state. The sleep sits in
    // the loop's step, so the first attempt is made at once and a success returns without
    // sleeping. With a limit of zero no attempt is made and the result is false.
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        if ((Client(port).connect_error() == asio::error::connection_refused) == refused)
            return true;
    return false;
}

TEST_F(DevServerTest, ControlOfflineForSecondsComesBackByItself)
{
    Client client(port());
    auto answer = client.request("POST", "/__control/offline?seconds=3");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), 200);
    // Going offline closes the open connections, this one too; from then on, for the 3 s, a new
    // one is refused.
    boost::system::error_code ended;
    // The answer is sent before the server goes offline, so having it does not prove that new
    // connections are refused. The closing of this connection is the sign to wait for before
    // probing.
    client.read_until_closed(ended);
    EXPECT_NE(ended, asio::error::operation_aborted) << "the server did not close the connection";
    EXPECT_EQ(Client(port()).connect_error(), asio::error::connection_refused);
    // Sixty seconds is only a ceiling for a slow machine; the wait ends with the first connection
    // that is accepted.
    EXPECT_TRUE(wait_for_refusal(port(), false, 60s));
    EXPECT_EQ(Client(port()).request("GET", "/index.html")->result_int(), 200);
}

TEST_F(DevServerTest, ControlEndpointSwitchesFaultsAtRunTimeAndIsNeverFaulted)
{
    Client client(port());
    auto add = client.request("POST", "/__control/fault", R"({"kind":"status","pattern":"*","status":502})",
        {{http::field::content_type, "application/json"}});
    ASSERT_TRUE(add.has_value());
    EXPECT_EQ(add->result_int(), 200);
    EXPECT_EQ(client.request("GET", "/index.html")->result_int(), 502);

    auto state = client.request("GET", "/__control/state");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->result_int(), 200) << "a \"*\" fault does not reach the control endpoint";
    auto faults = nlohmann::json::parse(state->body())["faults"];
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["status"], 502);

    struct Rejected {
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
    };
    // Sent while the 502 fault for "*" is still in force, so these statuses come from the control
    // endpoint itself. Bad input to a known endpoint gives 400, a wrong method 405, and an unknown
    // name 404.
    const Rejected rejected[] = {
        {"POST", "/__control/fault", R"({"kind":"melt"})", 400},
        {"POST", "/__control/fault", "not json", 400},
        {"POST", "/__control/fault", R"({"kind":"redirect"})", 400},
        {"POST", "/__control/latency", "", 400},
        {"POST", "/__control/encode?pattern=*&encoding=zstd", "", 400},
        {"GET", "/__control/clear", "", 405},
        {"POST", "/__control/nothing", "", 404},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
        auto response = client.request(r.method, r.target, r.body);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->result_int(), r.status);
    }

    EXPECT_EQ(client.request("POST", "/__control/clear")->result_int(), 200);
    EXPECT_EQ(client.request("GET", "/index.html")->result_int(), 200);

    EXPECT_EQ(client.request("POST", "/__control/latency?ms=250")->result_int(), 200);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request("GET", "/index.html")->result_int(), 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

    auto listed = client.request("GET", "/__control/requests");
    ASSERT_TRUE(listed.has_value());
    auto list = nlohmann::json::parse(listed->body());
    // The three are the requests for /index.html: the 502, the one after the clear, and the
    // delayed one. Clearing the faults therefore keeps the record, and the control requests do not
    // appear in it.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["target"], "/index.html");
    EXPECT_EQ(client.request("DELETE", "/__control/requests")->result_int(), 200);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DevServerTest, ControlClearReleasesAStalledAnswer)
{
    // A second connection is needed because the stalled one is busy waiting for its answer.
    Client control(port());
    ASSERT_EQ(
        control.request("POST", "/__control/fault", R"({"kind":"stall","pattern":"/app.js","count":1})")->result_int(),
        200);
    Client stalled(port());
    stalled.send_request("GET", "/app.js");
    ASSERT_THAT(stalled.read_head(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // The single use of the fault already belongs to the stalled request. Clearing must therefore
    // also release an answer that is being held, not just drop the faults for later requests.
    EXPECT_EQ(control.request("POST", "/__control/clear")->result_int(), 200);
    EXPECT_EQ(stalled.read_bytes(script_.size()), script_);
}

// `headers` holds the raw header text as received. `status` stays 0 when no response came.
struct Fetched {
    long status = 0;
    std::string headers;
    std::string body;
};

// libcurl decodes the body when `accept_encoding` names gzip or br.
Fetched curl_get(const std::string& url, const char* accept_encoding)
{
    Fetched fetched;
    CURL* easy = curl_easy_init();
    // The plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt() needs. Returning fewer bytes than were given would make libcurl abort the
    // transfer. Header and body callbacks have the same signature, so one function serves both and
    // the data pointer selects the string.
    auto append = +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Does two things: it sends the Accept-Encoding header and turns on decoding. With a null
    // pointer neither happens, and the body arrives as it was sent.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, accept_encoding);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetched.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &fetched.headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 5L);
    // A check that does not leave the function, so the handle is cleaned up after a failed
    // transfer too.
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK) << url;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &fetched.status);
    curl_easy_cleanup(easy);
    return fetched;
}

TEST_F(DevServerTest, EncodesMatchingFilesWhenTheRequestAcceptsIt)
{
    server_->encode_matching("*.js", "gzip");
    server_->encode_matching("/data/*", "br");
    struct Case {
        std::string path;
        const char* accept; // nullptr sends no Accept-Encoding
        std::string encoding; // expected Content-Encoding, empty for none
    };
    // A file is encoded only when its pattern's encoding is among those accepted. /app.js is set
    // up for gzip, so a request that accepts only br gets it plain, while "gzip, br" gives br for
    // the blob, whose pattern names br.
    const Case cases[] = {
        {"/app.js", "gzip", "gzip"},
        {"/app.js", "br", ""},
        {"/data/blob.bin", "br", "br"},
        {"/data/blob.bin", "gzip, br", "br"},
        {"/data/blob.bin", nullptr, ""},
        {"/index.html", "gzip, br", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " accepting " + (c.accept ? c.accept : "nothing"));
        auto fetched = curl_get(server_->origin() + c.path, c.accept);
        EXPECT_EQ(fetched.status, 200);
        if (c.encoding.empty())
            EXPECT_THAT(fetched.headers, ::testing::Not(::testing::HasSubstr("Content-Encoding")));
        else
            EXPECT_THAT(fetched.headers, ::testing::HasSubstr("Content-Encoding: " + c.encoding + "\r\n"));
        auto expected = c.path == "/app.js" ? script_
            : c.path == "/index.html"       ? "<!doctype html><title>game</title>"
                                            : blob_;
        // libcurl has already decoded the body, so encoded and plain cases are compared with the
        // same original bytes.
        EXPECT_EQ(fetched.body, expected);
    }

    // The compressed bytes are what the wire carries, and a refusal by q=0 is honoured.
    Client client(port());
    // Client does not decode, so the size it sees is that of the compressed data.
    auto gzip = client.request("GET", "/app.js", "", {{http::field::accept_encoding, "gzip"}});
    ASSERT_TRUE(gzip.has_value());
    EXPECT_LT(gzip->body().size(), script_.size() / 4);
    // br is accepted here, but /app.js is set up for gzip alone, and that is refused, so the plain
    // file is left.
    auto refused = client.request("GET", "/app.js", "", {{http::field::accept_encoding, "gzip;q=0, br"}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->body(), script_);
    EXPECT_THROW(server_->encode_matching("*", "zstd"), std::invalid_argument);
}

// A browser's HTTP cache keeps a file only by its cache policy: matching files carry the one-year
// immutable one, every other answer none (the benchmarks' baseline depends on both halves).
TEST(DevServerImmutable, OnlyMatchingFilesCarryTheImmutablePolicy)
{
    TempDir root;
    write_file(root / "assets" / "v1" / "s.abc" / "a.png", "png");
    write_file(root / "assets" / "v1" / "a.png", "png");
    write_file(root / "index.html", "page");
    Options options;
    options.root = root.path();
    // The dot is an ordinary character and the star also crosses slashes. /assets/v1/s.abc/a.png
    // therefore matches, while /assets/v1/a.png lacks the "s." and does not.
    options.immutable = {"/assets/v1/s.*"};
    DevServer server(options);
    Client client(server.port());
    // 31536000 seconds are 365 days. The second entry shows that a query does not stop the pattern
    // from matching.
    const std::pair<std::string, std::string> cases[] = {
        {"/assets/v1/s.abc/a.png", "public, max-age=31536000, immutable"},
        {"/assets/v1/s.abc/a.png?x=1", "public, max-age=31536000, immutable"},
        {"/assets/v1/a.png", ""},
        {"/index.html", ""},
        {"/api/x", ""},
    };
    for (const auto& [target, policy] : cases) {
        SCOPED_TRACE(target);
        auto response = client.request("GET", target);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->result_int(), 200u);
        EXPECT_EQ(header(*response, http::field::cache_control), policy);
    }
}

TEST_F(DevServerTest, WebSocketEchoesTextAndBinaryMessages)
{
    asio::io_context io;
    beast::websocket::stream<tcp::socket> socket(io);
    socket.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    socket.handshake("127.0.0.1", "/ws");
    struct Message {
        bool text;
        std::string bytes;
    };
    // Besides a short text, the list has a binary message longer than 65535 bytes and an empty
    // one, which must still come back as a message of its own.
    const Message messages[] = {{true, R"({"op":"hello"})"}, {false, random_bytes(70000, 9)}, {true, ""}};
    for (const auto& message : messages) {
        // Sets the type for the writes that follow, so it is set anew for each message and not
        // left over from the one before.
        socket.text(message.text);
        socket.write(asio::buffer(message.bytes));
        beast::flat_buffer buffer;
        socket.read(buffer);
        EXPECT_EQ(socket.got_text(), message.text);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), message.bytes);
    }
    socket.close(beast::websocket::close_code::normal);
    // Only the opening handshake is a request; the three messages sent over the connection do not
    // add to the count.
    EXPECT_EQ(server_->count("/ws"), 1u);
}

TEST(DevServerFaultSpec, ParsesTheCommandLineForm)
{
    struct Case {
        std::string value;
        FaultKind kind;
        std::string pattern;
        std::uint16_t status;
        std::string location;
        std::optional<int> count;
    };
    const Case cases[] = {
        {"status:/files.json", FaultKind::Status, "/files.json", 503, "", std::nullopt},
        {"status:/files.json:404", FaultKind::Status, "/files.json", 404, "", std::nullopt},
        {"status:*:500:3", FaultKind::Status, "*", 500, "", 3},
        {"reset:/api/*:2", FaultKind::Reset, "/api/*", 503, "", 2},
        {"stall:/assets/*", FaultKind::Stall, "/assets/*", 503, "", std::nullopt},
        {"redirect:/old:/new", FaultKind::Redirect, "/old", 503, "/new", std::nullopt},
        {"redirect:/old:/new:4", FaultKind::Redirect, "/old", 503, "/new", 4},
        {"redirect:/a:http://127.0.0.1:81", FaultKind::Redirect, "/a", 503, "http://127.0.0.1:81", std::nullopt},
        {"redirect:/a:http://127.0.0.1:81/b:2", FaultKind::Redirect, "/a", 503, "http://127.0.0.1:81/b", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto fault = parse_fault_spec(c.value);
        ASSERT_TRUE(fault.has_value()) << fault.error();
        EXPECT_EQ(fault->kind, c.kind);
        EXPECT_EQ(fault->pattern, c.pattern);
        EXPECT_EQ(fault->status, c.status);
        EXPECT_EQ(fault->location, c.location);
        EXPECT_EQ(fault->count, c.count);
    }
    // In order: an unknown kind, a missing pattern, a status that is no number, one that is out of
    // range, a count of zero, a field too many, a redirect without a target, and an empty pattern.
    for (const char* bad : {"melt:*", "status", "status:/x:abc", "status:/x:99", "status:/x:500:0", "reset:/x:1:2",
             "redirect:/x", "corrupt::1"})
        EXPECT_FALSE(parse_fault_spec(bad).has_value()) << bad;
}

TEST(DevServerGlob, StarMatchesAnyRunIncludingSlashes)
{
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
    };
    const Case cases[] = {
        {"*", "/", true},
        {"/assets/*", "/assets/v1/s.3f/img/a.png", true},
        {"*.json", "/assets/v1/manifest/index.json", true},
        {"*.json", "/files.json.bak", false},
        {"/api/*/login", "/api/v2/user/login", true},
        {"/api/*/login", "/api/login", false},
        {"/files.json", "/files.json", true},
        {"/files.json", "/files.jsonx", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXcYb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
}

} // namespace
} // namespace kelvane::devserver
