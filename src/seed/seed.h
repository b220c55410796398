#pragma once
// The seed installed with the program: imported into the caches at every start, and its list of
// assets downloaded in the background while the page is idle.

#include "client/client.h"
#include "runtime/task.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct Shell;

struct Seed {
    std::optional<std::string> stamp;
    std::optional<Files> client;
    std::map<std::string, std::string> files; // asset path -> blob name
    std::vector<std::string> prefetch;
};

// Reads seed.json under the JSON reading rules; invalid gives nullopt.
[[nodiscard]] std::optional<Seed> parse_seed(std::string_view text);
// Reads <seed_dir>/seed.json; missing or invalid gives the empty seed.
[[nodiscard]] Seed read_seed(const std::filesystem::path& seed_json);

// Imports the seed's blobs, hands its asset map to the asset side and installs its client build
// and stamp where the program has none. Start-up waits for it.
[[nodiscard]] Task<void> apply_seed(std::shared_ptr<Shell> shell, std::filesystem::path seed_dir, const Seed& seed);

// The background warm-up of the seed's asset list.
[[nodiscard]] Task<void> first_launch_downloads(std::shared_ptr<Shell> shell, std::vector<std::string> prefetch);

} // namespace kelvane
