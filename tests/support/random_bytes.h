#pragma once
// Reproducible random content for tests: the same size and seed give the same bytes.

#include <cstddef>
#include <random>
#include <string>

namespace kelvane::testing {

inline std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

} // namespace kelvane::testing
