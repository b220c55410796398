/*
 * Rewrites text so that a terminal shows it without obeying it. ASCII is judged byte by byte;
 * anything else is first decoded as one UTF-8 sequence, then copied or escaped whole depending on
 * its code point. Bytes that do not decode are escaped singly.
 */
#include "publish/printable.h"

#include <fmt/format.h>

namespace kelvane::publish {

namespace {

// The length of the valid UTF-8 sequence at the start of `text` and its code point, or 0.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
        smallest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        smallest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        // Continuation bytes, 0xc0, 0xc1 and everything from 0xf5 up cannot start a sequence; 0xc0
        // and 0xc1 could only encode values below 0x80.
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    // Overlong forms, surrogates and values past the end of Unicode are refused: e0 80 80 decodes
    // to 0, which is below 0x800.
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    code_point = value;
    return length;
}

bool hidden(char32_t code_point)
{
    return (code_point >= 0x80 && code_point <= 0x9f) // C1 controls: CSI, OSC and the like
        || code_point == 0x61c || code_point == 0x200e || code_point == 0x200f
        || (code_point >= 0x202a && code_point <= 0x202e) || (code_point >= 0x2066 && code_point <= 0x2069);
}

void escape(std::string& out, std::string_view bytes)
{
    for (unsigned char byte : bytes)
        out += fmt::format("\\x{:02x}", byte);
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        if (first < 0x80) {
            // The backslash is escaped too, so that input spelling out \x1b cannot be mistaken for
            // an escaped byte.
            if (first < 0x20 || first == 0x7f || first == '\\')
                escape(out, text.substr(0, 1));
            else
                out += text.front();
            text.remove_prefix(1);
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text, code_point);
        if (length == 0) {
            // Dropping just one byte lets decoding resume at the next: e2 41 becomes \xe2A.
            escape(out, text.substr(0, 1));
            text.remove_prefix(1);
            continue;
        }
        // For example, e2 80 ae decodes to 0x202e, so all three bytes are written as \xe2\x80\xae.
        if (hidden(code_point))
            escape(out, text.substr(0, length));
        else
            out += text.substr(0, length);
        text.remove_prefix(length);
    }
    return out;
}

} // namespace kelvane::publish
