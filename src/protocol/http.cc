/*
 * Looks a header up by scanning the list in order, so the first of several equal names wins; the
 * result points into `headers` and must not outlive it.
 */
#include "protocol/http.h"

#include <algorithm>
#include <cctype>

namespace kelvane {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name)
{
    auto same = [name](const std::string& candidate) {
        return std::ranges::equal(candidate, name, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    for (const auto& [key, value] : headers)
        if (same(key))
            return value;
    return std::nullopt;
}

} // namespace kelvane
