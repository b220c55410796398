// A first check of the demo client with every file missing, from the dev server with 20 ms added
// to each answer, against libcurl in this process fetching the same files one after another over
// one reused connection, in the same run. Both sides are timed from their first request to their
// last byte: neither pays for a process start or a shell, and ours not for building its shell.

#include "client/client.h"
#include "devserver/devserver.h"
#include "runtime/files.h"
#include "support/bench_report.h"
#include "support/game_fixture.h"
#include "support/temp_dir.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <stdexcept>

using namespace kelvane;
using namespace kelvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 5;

double our_check(const std::string& origin, const std::string& expected_build)
{
    TempDir data;
    Runtime runtime(2);
    auto shell = build_shell(runtime, data.path(), origin, fast_timing());
    if (!shell)
        throw std::runtime_error(shell.error().text);
    auto start = std::chrono::steady_clock::now();
    auto build = runtime.block_on(check_build(*shell));
    auto elapsed = seconds_since(start);
    if (!build || build->build != expected_build)
        throw std::runtime_error("the check did not switch to the demo build");
    return elapsed;
}

size_t append_body(char* data, size_t size, size_t count, void* user)
{
    static_cast<Bytes*>(user)->append(data, size * count);
    return size * count;
}

// files.json and then every listed file, sequentially, compressed where the server offers it,
// with one easy handle made for the round as ours makes its client.
double plain_fetch(const std::string& origin, const Files& listing)
{
    std::vector<std::string> urls{origin + "/files.json"};
    for (const auto& [path, entry] : listing.files)
        urls.push_back(origin + "/" + encode_path(path));
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy)
        throw std::runtime_error("curl_easy_init failed");
    for (const auto& url : urls) {
        Bytes body;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "gzip,br");
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(easy.get()) != CURLE_OK)
            throw std::runtime_error("libcurl failed on " + url);
    }
    return seconds_since(start);
}

} // namespace

int main()
{
    const std::filesystem::path root = KELVANE_DEMO_ROOT;
    auto listing = parse_files(read_whole_file(root / "files.json").value_or(""));
    if (!listing) {
        fmt::print(stderr, "sync_cold: no published demo at {} (build the demo_game target)\n", root.string());
        return 1;
    }
    devserver::Options options;
    options.root = root;
    options.latency = 20ms;
    devserver::DevServer server(options);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    double ours = 0;
    double plain = 0;
    for (int round = 0; round < kRounds; ++round) {
        plain += plain_fetch(server.origin(), *listing);
        ours += our_check(server.origin(), listing->build);
    }
    fmt::print("sync_cold: {} client files, 20 ms added per answer\n", listing->files.size());
    fmt::print("sync_cold: first check {:.0f} ms, libcurl in-process one by one {:.0f} ms (mean of {})\n",
        ours / kRounds * 1e3, plain / kRounds * 1e3, kRounds);
    print_bench("sync_cold", ours / plain, 1.2, Better::Lower);
}
