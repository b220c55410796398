#pragma once
// Which of the 256 manifest shards lists an asset path: the low byte of the path's 32-bit
// FNV-1a hash. Shared by the program and the publisher that writes the shards.

#include <cstdint>
#include <string_view>

namespace kelvane {

inline constexpr std::uint32_t fnv1a32(std::string_view bytes)
{
    std::uint32_t hash = 0x811C9DC5u;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x01000193u;
    }
    return hash;
}

inline constexpr unsigned shard_slot(std::string_view asset_path)
{
    return fnv1a32(asset_path) & 0xffu;
}

} // namespace kelvane
