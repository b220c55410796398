#pragma once
// The manifest's state in the Shell: where index and shard files live, and what of them is held
// in memory. Each map is guarded by the mutex named beside it; safe to use from any task.

#include "runtime/sync.h"
#include "runtime/task.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace kelvane {

struct Index;
struct Shard;

struct IndexCacheEntry {
    std::shared_ptr<const Index> index; // null: the last load found none
    Clock::time_point stored;
};

struct ManifestState {
    explicit ManifestState(std::filesystem::path manifests_dir_)
        : manifests_dir(std::move(manifests_dir_))
    {
    }

    std::filesystem::path manifests_dir;
    AsyncMutex index_cache_mutex;
    std::map<std::string, IndexCacheEntry> index_cache; // guarded by index_cache_mutex
    AsyncMutex shard_cache_mutex;
    std::map<std::string, std::shared_ptr<const Shard>> shard_cache; // guarded by shard_cache_mutex
    // When each shard's last download failed; guarded by shard_cache_mutex.
    std::map<std::string, Clock::time_point> shard_failures;
    AsyncMutex bad_stamps_mutex;
    std::set<std::string> bad_stamps; // guarded by bad_stamps_mutex
    KeyedLocks key_locks;
};

} // namespace kelvane
