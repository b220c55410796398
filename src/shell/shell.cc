/*
 * Prepares the data directory and builds the shared Shell from it. The HTTP client and the
 * directories come first, and a failure there ends the build. A missing or damaged stamp does not:
 * the Shell then starts without one.
 */
#include "shell/shell.h"

#include "logger/logger.h"
#include "runtime/files.h"

#include <fmt/format.h>

namespace kelvane {

namespace {

std::optional<std::string> read_stamp_file(const std::filesystem::path& file)
{
    auto bytes = read_whole_file(file);
    // A file that cannot be read gives no stamp, without a warning here.
    if (!bytes)
        return std::nullopt;
    constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
    std::string_view text = *bytes;
    // For "\n ab1 \n", `first` is 2 and the last kept index is 4, so 4 - 2 + 1 = 3 characters
    // remain.
    auto first = text.find_first_not_of(kWhiteSpace);
    if (first != std::string_view::npos)
        text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
    // Text of white space alone is left untrimmed above, so `first` is tested again here.
    if (first == std::string_view::npos || !is_valid_stamp(text)) {
        log_warn(targets::assets, "assets: {} is damaged; the stamp comes from the server or the seed", file.string());
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<ShellError> make_directory(const std::filesystem::path& directory)
{
    if (auto error = make_directories(directory))
        return ShellError{fmt::format("{}: {}", directory.string(), error.message())};
    return std::nullopt;
}

} // namespace

// Holds the runtime by reference, so the runtime must outlive the Shell.
Shell::Shell(Runtime& runtime_, std::unique_ptr<Net> net_, const std::filesystem::path& data_dir,
    std::optional<std::string> stamp_, Timing timing_)
    : runtime(runtime_)
    , timing(timing_)
    , net(std::move(net_))
    , store(data_dir / "store", runtime_.blocking_executor())
    , client(data_dir / "client.json")
    , manifest(data_dir / "assets" / "manifests")
    , assets(std::move(stamp_), data_dir / "assets" / "stamp.txt", data_dir / "assets" / "urlcache")
{
}

std::expected<std::shared_ptr<Shell>, ShellError> build_shell(Runtime& runtime, const std::filesystem::path& data_dir,
    std::string origin, Timing timing, NetSettings net_settings)
{
    auto net = Net::create(std::move(origin), kVersion, runtime, net_settings);
    if (!net)
        return std::unexpected(ShellError{"http client"});
    // Blob writers open their files in store/tmp without creating it, so it must exist before the
    // first write.
    for (const auto* directory : {"store/blobs", "store/tmp", "assets/urlcache", "assets/manifests/shards"}) {
        if (auto error = make_directory(data_dir / directory))
            return std::unexpected(std::move(*error));
    }
    auto stamp = read_stamp_file(data_dir / "assets" / "stamp.txt");
    return std::make_shared<Shell>(runtime, std::move(net), data_dir, std::move(stamp), timing);
}

} // namespace kelvane
