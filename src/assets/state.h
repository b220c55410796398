#pragma once
// The asset state in the Shell: the current stamp and where it is saved, the seed's files, the
// url-cache directory and the per-blob download locks. Safe to use from any task.

#include "runtime/files.h"
#include "runtime/sync.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane {

// 1 to 16 characters, each 0-9 or a-z.
[[nodiscard]] bool is_valid_stamp(std::string_view text);

struct AssetState {
    AssetState(
        std::optional<std::string> stamp_, std::filesystem::path stamp_path_, std::filesystem::path urlcache_dir_)
        : stamp(std::move(stamp_))
        , stamp_path(std::move(stamp_path_))
        , urlcache_dir(std::move(urlcache_dir_))
    {
    }

    // url-cache records: a full disk is logged once, not per write.
    WriteFailures urlcache_write_failures;

    RwCell<std::optional<std::string>> stamp;
    bool stamp_unsaved = false; // the last write of stamp.txt failed; guarded by stamp's write lock
    std::filesystem::path stamp_path;
    RwCell<std::map<std::string, std::string>> seed_files;
    std::filesystem::path urlcache_dir;
    KeyedLocks download_locks;
};

} // namespace kelvane
