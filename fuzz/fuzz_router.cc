// The router's handle_request over a fixture shell: a data directory holding a current build and
// a stamp, and a game server origin where nothing listens, so that no request leaves the machine
// and every download or forward fails at once. Every request must end in exactly one response
// that carries the headers of its route.

#include "assets/assets.h"
#include "check.h"
#include "client/client.h"
#include "protocol/responses.h"
#include "protocol/router.h"
#include "shell/shell.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fixture {
    Fixture()
        : runtime(2)
    {
        char pattern[] = "/tmp/kelvane-fuzz-router-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        data = pattern;
        kelvane::Timing timing;
        timing.index_wait = 50ms;
        timing.version_timeout = 1s;
        timing.files_timeout = 1s;
        timing.manifest_retry = 1ms;
        kelvane::NetSettings net;
        net.backoff = {0ms, 0ms, 0ms};
        net.connect_timeout = 1s;
        net.read_timeout = 1s;
        net.total_timeout = 2s;
        // Port 1 on the loopback: nothing listens there, so a connection is refused at once.
        auto built = kelvane::build_shell(runtime, data, "http://127.0.0.1:1", timing, net);
        if (!built)
            std::abort();
        shell = *built;
        const std::map<std::string, std::string> client = {
            {"index.html", "<!doctype html><title>fixture</title><script src=app.js></script>"},
            {"app.js", "console.log('fixture')"},
            {"config.json", R"({"debug":true,"serverName":"Fixture"})"},
            {"about.html", "<p>about</p>"},
            {"assets/logo.png", "\x89PNG fixture"},
            {"data", "plain bytes"},
        };
        kelvane::Files files;
        files.build = "fixture";
        for (const auto& [name, bytes] : client) {
            auto stored = runtime.block_on(shell->store.put(kelvane::Bytes(bytes)));
            if (!stored)
                std::abort();
            files.files[name] = kelvane::FileEntry{*stored, bytes.size()};
        }
        runtime.block_on(shell->client.adopt_build(std::move(files)));
        runtime.block_on(kelvane::set_stamp(shell, "s1"));
    }

    ~Fixture()
    {
        runtime.shutdown();
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }

    kelvane::Runtime runtime;
    fs::path data;
    std::shared_ptr<kelvane::Shell> shell;
};

Fixture& fixture()
{
    static Fixture made;
    return made;
}

// The input reads like an HTTP request: "METHOD TARGET" on the first line (a target beginning with
// "/" is on the program's origin), then "Name: value" lines up to an empty line, then the body.
kelvane::Request read_request(std::string_view text)
{
    kelvane::Request request;
    auto take_line = [&text] {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return line;
    };
    auto first = take_line();
    auto space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    std::string target(space == std::string_view::npos ? std::string_view() : first.substr(space + 1));
    request.uri = target.starts_with("/") ? "kelvane://localhost" + target : target;
    while (!text.empty()) {
        auto line = take_line();
        if (line.empty())
            break;
        auto colon = line.find(':');
        auto value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    request.body = std::string(text);
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& shared = fixture();
    auto request = read_request(std::string_view(reinterpret_cast<const char*>(data), size));
    auto origin = kelvane::find_header(request.headers, "origin");
    const bool foreign = origin && *origin != kelvane::kOwnOrigin;

    auto response = shared.runtime.block_on(kelvane::handle_request(shared.shell, std::move(request)));
    FUZZ_CHECK(response.status >= 100 && response.status <= 999);
    FUZZ_CHECK(!foreign || response.status == 403);
    FUZZ_CHECK(response.headers.size() >= 4);
    FUZZ_CHECK(response.headers[0].first == "content-type");
    FUZZ_CHECK(response.headers[1].first == "cache-control");
    FUZZ_CHECK(kelvane::find_header(response.headers, "x-content-type-options") == "nosniff");
    auto policy = kelvane::find_header(response.headers, "content-security-policy");
    FUZZ_CHECK(policy.has_value());
    auto type = *kelvane::find_header(response.headers, "content-type");
    if (type.starts_with("text/html") && *policy != kelvane::sandboxed_policy)
        FUZZ_CHECK(*policy == kelvane::content_security_policy(shared.shell->net->origin()));
    return 0;
}
