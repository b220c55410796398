#pragma once
// Publishing a game for the desktop program: the web client and the assets of a game directory
// become a document root (client files, "/files.json", "/version.json", the assets under their
// stamped and unstamped URLs, the asset manifest) and, optionally, a seed directory to install
// with the program. Output is a function of the input and the options alone.
//
// Publishing into a root that already holds earlier stamps adds the new one beside them: files
// that already hold the right content are not rewritten, the earlier stamps' files and manifests
// stay servable, and the documents that switch players over, "/version.json" and then
// "/files.json", are replaced last, each atomically and durably, once everything they name is on
// the disk. A publish that fails leaves both documents as they were.
// One call at a time per output directory (a second one is refused); no shared state otherwise.

#include "publish/place.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::publish {

struct Options {
    std::filesystem::path game; // holds client/ (with index.html) and assets/
    std::filesystem::path out; // the document root; created if missing, other files in it left alone
    std::optional<std::string> build; // derived from the client's files when absent
    std::optional<std::string> stamp; // derived from the assets when absent
    std::optional<std::filesystem::path> seed; // seed directory to write, if any
    std::vector<std::string> seed_assets; // globs of assets to put into the seed; empty: all
    std::vector<std::string> prefetch; // globs of assets to download after a first start; empty: the rest
    Placer::Observer on_placed; // told of every file of the root and the seed as it is put in place
};

struct Summary {
    std::string build;
    std::string stamp;
    std::size_t client_files = 0;
    std::size_t assets = 0;
    std::uint64_t asset_bytes = 0;
    std::size_t shards = 0;
    std::size_t seed_assets = 0;
    std::size_t prefetch = 0;
    // Files of the root and the seed: left as they were, hard-linked to a file with the same
    // content, or written.
    std::size_t kept = 0;
    std::size_t linked = 0;
    std::size_t written = 0;
};

// 1 to 16 characters, each 0-9 or a-z.
[[nodiscard]] bool is_stamp(std::string_view text);
// 1 to 64 visible ASCII characters other than space.
[[nodiscard]] bool is_build_name(std::string_view text);

// Writes everything or stops at the first problem with a message naming it; files written before
// a failure stay in place. Refused when `out` already holds the stamp with other assets: its
// stamped URLs are served as immutable.
[[nodiscard]] std::expected<Summary, std::string> publish(const Options& options);

} // namespace kelvane::publish
