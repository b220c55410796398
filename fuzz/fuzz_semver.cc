// Semantic versions: two versions from the input (split at the first newline) compare the same
// way both round, and each equals itself.

#include "check.h"
#include "lib/update/semver.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto newline = text.find('\n');
    auto first = kelvane::parse_semver(text.substr(0, newline));
    if (first)
        FUZZ_CHECK(kelvane::compare_precedence(*first, *first) == std::strong_ordering::equal);
    if (newline == std::string_view::npos)
        return 0;
    auto second = kelvane::parse_semver(text.substr(newline + 1));
    if (first && second) {
        auto forward = kelvane::compare_precedence(*first, *second);
        auto backward = kelvane::compare_precedence(*second, *first);
        FUZZ_CHECK((forward < 0) == (backward > 0));
        FUZZ_CHECK((forward == 0) == (backward == 0));
    }
    return 0;
}
