/*
 * Works on a finished 200 reply held in memory: it attaches validators derived from the file's
 * stat data, can swap in a changed representation, and cuts the body down to one requested range.
 * The steps communicate only through the reply's headers, so their order matters. Content-Encoding
 * must be set before the validators are made, and the validators must be in place before a range
 * is answered, because If-Range is compared with them. A range that is not understood leaves the
 * whole reply untouched.
 */
#include "devserver/ranges.h"

#include "devserver/faults.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>

#include <sys/stat.h>

namespace kelvane::devserver {

namespace http = boost::beast::http;

namespace {

// The whole text must be one unsigned decimal number. from_chars takes no sign or leading space
// and reports overflow as an error; the `end` check rejects trailing characters, as in "12x".
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Replaces the first header of that name, ignoring case, or appends a new one, so setting ETag
// twice does not send two.
void set_header(Reply& reply, std::string_view name, std::string value)
{
    for (auto& [key, existing] : reply.headers) {
        if (boost::beast::iequals(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    reply.headers.emplace_back(std::string(name), std::move(value));
}

// The date form HTTP uses, always in GMT. gmtime_r fills a local struct, so concurrent calls do
// not share a buffer.
std::string http_date(std::time_t seconds)
{
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[64];
    auto length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
};

// None means the Range header is ignored; Unsatisfiable means it was understood but selects no
// byte, which becomes a 416.
enum class RangeKind { None, Satisfiable, Unsatisfiable };

// One range of "bytes=first-[last]" or "bytes=-suffix"; anything else (several ranges, other
// units) is not a range this server answers, and gets the whole file.
RangeKind parse_range(std::string_view value, std::uint64_t size, ByteRange& range)
{
    // `range` is written only when the result is Satisfiable, and then first <= last < size holds.
    if (!value.starts_with("bytes="))
        return RangeKind::None;
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos || value.find(',') != std::string_view::npos)
        return RangeKind::None;
    auto first_text = value.substr(0, dash);
    auto last_text = value.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = parse_number(last_text);
        if (!suffix)
            return RangeKind::None;
        if (*suffix == 0 || size == 0)
            return RangeKind::Unsatisfiable;
        // The last N bytes, or the whole file when N is larger: with size 1000, "bytes=-200" gives
        // 800-999 and "bytes=-5000" gives 0-999.
        range = {size - std::min(*suffix, size), size - 1};
        return RangeKind::Satisfiable;
    }
    auto first = parse_number(first_text);
    if (!first)
        return RangeKind::None;
    // An open end borrows `first` for now so that the order check passes; the real end is filled
    // in after the size check.
    auto last = last_text.empty() ? std::optional<std::uint64_t>(*first) : parse_number(last_text);
    if (!last || *last < *first)
        return RangeKind::None;
    // This also catches an empty body, so `size - 1` below cannot wrap around.
    if (*first >= size)
        return RangeKind::Unsatisfiable;
    if (last_text.empty())
        last = size - 1;
    // An end past the file is clamped: "bytes=990-2000" of 1000 bytes gives 990-999.
    range = {*first, std::min(*last, size - 1)};
    return RangeKind::Satisfiable;
}

} // namespace

std::optional<std::string> reply_header(const Reply& reply, std::string_view name)
{
    for (const auto& [key, value] : reply.headers)
        if (boost::beast::iequals(key, name))
            return value;
    return std::nullopt;
}

// If stat fails, the reply simply goes out without validators, and an If-Range then matches
// nothing.
void add_validators(Reply& reply, const std::filesystem::path& file)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0)
        return;
    auto nanoseconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u
        + static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    bool encoded = reply_header(reply, "Content-Encoding").has_value();
    // Both parts are hexadecimal: a file of 1000 bytes modified exactly one second after the epoch
    // gets "3b9aca00-3e8".
    auto tag = fmt::format("\"{:x}-{:x}\"", nanoseconds, static_cast<std::uint64_t>(info.st_size));
    set_header(reply, "ETag", encoded ? "W/" + tag : tag);
    set_header(reply, "Last-Modified", http_date(info.st_mtim.tv_sec));
    if (!encoded)
        set_header(reply, "Accept-Ranges", "bytes");
}

void change_representation(Reply& reply)
{
    corrupt_bytes(reply.body);
    auto tag = reply_header(reply, "ETag").value_or("\"\"");
    // Inserts before the closing quote, which keeps the tag well formed: "a-b" becomes
    // "a-b-changed", with or without a W/ prefix.
    tag.insert(tag.size() - 1, "-changed");
    set_header(reply, "ETag", tag);
    set_header(reply, "Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT");
}

// Edits the reply in place, or returns early and leaves it as the full 200 answer.
void answer_range(const Request& request, Reply& reply, bool wrong_content_range)
{
    auto asked = request.find(http::field::range);
    if (asked == request.end() || request.method() != http::verb::get || reply.status != 200
        || reply_header(reply, "Content-Encoding"))
        return;
    if (auto if_range = request.find(http::field::if_range); if_range != request.end()) {
        std::string_view validator = if_range->value();
        // An entity tag must match the strong ETag exactly; anything else is a date.
        auto current = validator.starts_with('"') ? reply_header(reply, "ETag") : reply_header(reply, "Last-Modified");
        // A weak validator sent by the client starts with W/, so it is compared with the date and
        // fails, which sends the whole file.
        if (!current || current->starts_with("W/") || *current != validator)
            return;
    }
    const std::uint64_t size = reply.body.size();
    ByteRange range;
    switch (parse_range(asked->value(), size, range)) {
    case RangeKind::None:
        return;
    case RangeKind::Unsatisfiable:
        reply.status = 416;
        reply.body.clear();
        set_header(reply, "Content-Range", fmt::format("bytes */{}", size));
        return;
    case RangeKind::Satisfiable:
        break;
    }
    // The wrong answer starts a byte later than asked, and says so.
    if (wrong_content_range && range.first < range.last)
        ++range.first;
    reply.status = 206;
    reply.body = reply.body.substr(range.first, range.last - range.first + 1);
    set_header(reply, "Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
}

} // namespace kelvane::devserver
