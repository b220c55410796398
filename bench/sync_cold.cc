// A first check of the demo client with every file missing, from the dev server with 20 ms added
// to each answer, against curl fetching the same files one after another over one reused
// connection, in the same run.

#include "client/client.h"
#include "devserver/devserver.h"
#include "runtime/files.h"
#include "support/bench_report.h"
#include "support/game_fixture.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

#include <cstdlib>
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

double curl_fetch(const std::string& origin, const Files& listing)
{
    std::string command = "curl -sf --compressed";
    command += " -o /dev/null " + origin + "/files.json";
    for (const auto& [path, entry] : listing.files)
        command += " -o /dev/null '" + origin + "/" + encode_path(path) + "'";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("curl failed");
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

    double ours = 0;
    double curl = 0;
    for (int round = 0; round < kRounds; ++round) {
        curl += curl_fetch(server.origin(), *listing);
        ours += our_check(server.origin(), listing->build);
    }
    fmt::print("sync_cold: {} client files, 20 ms added per answer\n", listing->files.size());
    fmt::print("sync_cold: first check {:.0f} ms, curl {:.0f} ms (mean of {})\n", ours / kRounds * 1e3,
        curl / kRounds * 1e3, kRounds);
    print_bench("sync_cold", ours / curl, "1.2");
}
