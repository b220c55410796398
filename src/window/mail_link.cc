/*
 * Rebuilds a mailto: address from its parts, without the fragment and the query fields missing
 * from kKeptFields; what stays is copied as written, still percent-encoded.
 */
#include "window/mail_link.h"

#include "protocol/uri.h"

#include <algorithm>
#include <array>
#include <ranges>

namespace kelvane {

namespace {

constexpr std::array<std::string_view, 5> kKeptFields = {"to", "cc", "bcc", "subject", "body"};

bool kept(std::string_view field)
{
    // Decoded before the comparison, so that b%63c counts as bcc; a field without '=' is compared
    // whole.
    auto name = decode_path(field.substr(0, field.find('=')));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return std::ranges::find(kKeptFields, name) != kKeptFields.end();
}

} // namespace

std::string mail_address_for_desktop(std::string_view uri)
{
    auto rest = uri.substr(uri.find(':') == std::string_view::npos ? uri.size() : uri.find(':') + 1);
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    std::string address = "mailto:" + std::string(rest.substr(0, question));
    if (question == std::string_view::npos)
        return address;
    // The first kept field takes '?' and later ones '&': ?attach=x&cc=a becomes ?cc=a.
    char separator = '?';
    for (auto piece : std::views::split(rest.substr(question + 1), '&')) {
        std::string_view field(piece.begin(), piece.end());
        if (field.empty() || !kept(field))
            continue;
        address += separator;
        address += field;
        separator = '&';
    }
    return address;
}

} // namespace kelvane
