#pragma once
// The parts of a request URI the router uses. Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace kelvane {

struct RequestTarget {
    std::string path; // as received, without the query; "/" when empty
    std::string path_and_query; // as received, undecoded; "/" when empty
};

[[nodiscard]] RequestTarget split_uri(std::string_view uri);

// Percent-escapes decoded; bytes that do not form valid UTF-8 become U+FFFD.
[[nodiscard]] std::string decode_path(std::string_view path);

// Invalid UTF-8 sequences replaced by U+FFFD, one per maximal invalid subpart.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

} // namespace kelvane
