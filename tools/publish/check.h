#pragma once
// Checks a live server's copy of a published root, as after an upload to a CDN: reads the
// listings ("/version.json", "/files.json", the current stamp's manifest index and its shards)
// under the desktop program's own reading rules, then downloads every file they name (client
// files, shards, the stamp's assets) and compares each with the size and blob name listed.
// Blocking; one call at a time per thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::publish {

struct BadFile {
    std::string path; // as requested from the server, percent-encoded
    std::string problem;
};

struct CheckOptions {
    std::string root_url; // scheme, host and optionally a path prefix; a trailing "/" is ignored
    std::size_t jobs = 8; // downloads at once
    // After each file: how many are checked, of how many known so far, and how many are bad.
    std::function<void(std::size_t checked, std::size_t total, std::size_t bad)> on_progress;
    std::function<void(const BadFile&)> on_bad; // each bad file as it is found
};

struct CheckReport {
    std::string build;
    std::string stamp;
    std::size_t checked = 0;
    std::vector<BadFile> bad;
};

// The report, or a message when a listing cannot be read or is not valid (then the files it would
// name cannot be checked at all).
[[nodiscard]] std::expected<CheckReport, std::string> check_root(const CheckOptions& options);

} // namespace kelvane::publish
