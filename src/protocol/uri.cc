/*
 * Turns a raw request URI into the pieces used for routing. `split_uri` cuts it without decoding,
 * and `decode_path` resolves the escapes of a path to bytes, then passes them through
 * `to_valid_utf8`, so its result is valid UTF-8. That repair walks the bytes with `next_sequence`,
 * which tells how far to advance for good and bad input alike.
 */
#include "protocol/uri.h"

#include <cstdint>

namespace kelvane {

namespace {

// Returns -1 for a character that is no hex digit; `decode_path` uses that as its validity test.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
    bool valid;
    std::size_t length; // of the valid sequence, or of the maximal invalid subpart (at least 1)
};

// Reads one UTF-8 sequence at the start of `bytes` (not empty), refusing overlong forms,
// surrogates and code points above U+10FFFF.
Sequence next_sequence(std::string_view bytes)
{
    auto lead = static_cast<std::uint8_t>(bytes[0]);
    if (lead < 0x80)
        return {true, 1};
    std::size_t length = 0;
    // Only the second byte can have a narrower range than 80 to BF; this is what shuts out
    // overlong forms and surrogates. ED A0 80, a surrogate, fails at its second byte and ends as
    // three replacements.
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        second_low = lead == 0xE0 ? 0xA0 : 0x80;
        second_high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        second_low = lead == 0xF0 ? 0x90 : 0x80;
        second_high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {false, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // Input that ends inside a sequence counts as one invalid part made of the bytes present.
        if (i >= bytes.size())
            return {false, i};
        auto byte = static_cast<std::uint8_t>(bytes[i]);
        auto low = i == 1 ? second_low : std::uint8_t{0x80};
        auto high = i == 1 ? second_high : std::uint8_t{0xBF};
        if (byte < low || byte > high)
            return {false, i};
    }
    return {true, length};
}

} // namespace

RequestTarget split_uri(std::string_view uri)
{
    // Without a "#", `find` gives npos and `substr` keeps the whole URI.
    auto without_fragment = uri.substr(0, uri.find('#'));
    std::string_view rest = without_fragment;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
        // A query may follow the host directly: the rest is then "?x=1", which gives the path "/"
        // and the target "/?x=1".
        auto authority_end = rest.find_first_of("/?");
        rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    }
    auto query_start = rest.find('?');
    std::string path(rest.substr(0, query_start));
    if (path.empty())
        path = "/";
    // Copied after the empty path became "/", so both results start alike. Both own their text and
    // do not depend on `uri`.
    std::string path_and_query = path;
    if (query_start != std::string_view::npos)
        path_and_query.append(rest.substr(query_start));
    return {std::move(path), std::move(path_and_query)};
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto sequence = next_sequence(bytes);
        if (sequence.valid)
            out.append(bytes.substr(0, sequence.length));
        else
            out.append(kReplacement);
        // The length is at least 1 even for invalid input, so the loop always advances. E2 82 41
        // gives one replacement and then "A".
        bytes.remove_prefix(sequence.length);
    }
    return out;
}

std::string decode_path(std::string_view path)
{
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A malformed or cut-off escape such as "%zz" or a final "%4" is kept as it stands.
        // Decoding is a single pass: "%2541" becomes "%41", not "A".
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
            i += 2;
        } else {
            bytes.push_back(path[i]);
        }
    }
    // Checked after the loop because one character can span several escapes, as in "%C3%A9".
    return to_valid_utf8(bytes);
}

} // namespace kelvane
