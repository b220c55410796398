/*
 * Turns fault descriptions into Fault values and decides which one a request gets. A description
 * comes as a colon-separated flag or as a JSON object; both parsers fill a Fault from its defaults
 * and end in checked(), which holds the rules they share. FaultTable keeps the faults in the order
 * they were added, and take() matches a request path against their globs from the newest back,
 * using up counted faults as it goes.
 */
#include "devserver/faults.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kelvane::devserver {

namespace {

// Takes a sign, so "-1" parses and is left for the later range checks; empty text, trailing
// characters and overflow give nullopt.
std::optional<int> parse_number(std::string_view text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_valid_status(int status)
{
    return status >= 100 && status <= 999;
}

// An origin without a path, such as "http://host:81": its trailing digits are a port.
bool is_bare_origin(std::string_view location)
{
    auto scheme_end = location.find("://");
    return scheme_end != std::string_view::npos && location.find('/', scheme_end + 3) == std::string_view::npos;
}

std::expected<Fault, std::string> checked(Fault fault)
{
    if (fault.pattern.empty())
        return std::unexpected("empty pattern");
    // take() hands a fault out before it lowers the count, so a count of 0 would still apply once
    // if it were let through.
    if (fault.count && *fault.count <= 0)
        return std::unexpected("count must be positive");
    if (fault.kind == FaultKind::Status && !is_valid_status(fault.status))
        return std::unexpected("status must be 100 to 999");
    if (fault.kind == FaultKind::Redirect && fault.location.empty())
        return std::unexpected("a redirect needs a location");
    return fault;
}

} // namespace

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative matching with one backtrack point: the last "*" seen.
    std::size_t p = 0, t = 0;
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star) {
            // On a mismatch the last "*" takes one more character and matching resumes behind it.
            // For "/a*c" and "/abcbc" the star first takes "b", then "c" matches too early with
            // text left over, so the star grows to "bcb" and the last "c" ends the match. Earlier
            // stars need no retry, since the last one can absorb whatever they would have.
            p = *star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "/a*" matches "/a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string_view fault_kind_name(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Status:
        return "status";
    case FaultKind::Corrupt:
        return "corrupt";
    case FaultKind::Truncate:
        return "truncate";
    case FaultKind::Reset:
        return "reset";
    case FaultKind::Stall:
        return "stall";
    case FaultKind::Redirect:
        return "redirect";
    case FaultKind::Endless:
        return "endless";
    case FaultKind::IgnoreRange:
        return "norange";
    case FaultKind::Change:
        return "change";
    case FaultKind::WrongRange:
        return "badrange";
    }
    return "status";
}

std::optional<FaultKind> fault_kind_from_name(std::string_view name)
{
    // A new kind has to be added to this list as well as to fault_kind_name, or neither flags nor
    // JSON can name it.
    for (auto kind : {FaultKind::Status, FaultKind::Corrupt, FaultKind::Truncate, FaultKind::Reset, FaultKind::Stall,
             FaultKind::Redirect, FaultKind::Endless, FaultKind::IgnoreRange, FaultKind::Change, FaultKind::WrongRange})
        if (fault_kind_name(kind) == name)
            return kind;
    return std::nullopt;
}

std::expected<Fault, std::string> parse_fault_spec(std::string_view flag)
{
    auto colon = flag.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected("expected KIND:PATTERN");
    auto kind = fault_kind_from_name(flag.substr(0, colon));
    if (!kind)
        return std::unexpected("unknown fault kind: " + std::string(flag.substr(0, colon)));
    Fault fault;
    fault.kind = *kind;
    std::string_view rest = flag.substr(colon + 1);
    colon = rest.find(':');
    fault.pattern = std::string(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    bool has_rest = colon != std::string_view::npos;

    if (fault.kind == FaultKind::Redirect) {
        if (!has_rest)
            return std::unexpected("redirect needs a location: redirect:PATTERN:LOCATION[:COUNT]");
        auto last = rest.rfind(':');
        if (last != std::string_view::npos) {
            auto count = parse_number(rest.substr(last + 1));
            if (count && !is_bare_origin(rest.substr(0, last))) {
                fault.count = *count;
                rest = rest.substr(0, last);
            }
        }
        fault.location = std::string(rest);
        return checked(std::move(fault));
    }

    std::vector<std::string_view> numbers;
    // has_rest is kept apart from rest being empty so that a trailing colon, as in "status:/a:",
    // yields an empty field, which is then refused as not a number.
    while (has_rest) {
        colon = rest.find(':');
        numbers.push_back(rest.substr(0, colon));
        has_rest = colon != std::string_view::npos;
        rest = has_rest ? rest.substr(colon + 1) : std::string_view{};
    }
    std::size_t allowed = fault.kind == FaultKind::Status ? 2 : 1;
    if (numbers.size() > allowed)
        return std::unexpected("too many fields");
    std::vector<int> values;
    for (auto number : numbers) {
        auto value = parse_number(number);
        if (!value)
            return std::unexpected("not a number: " + std::string(number));
        values.push_back(*value);
    }
    if (fault.kind == FaultKind::Status && !values.empty()) {
        fault.status = static_cast<std::uint16_t>(std::clamp(values[0], 0, 65535));
        // Tests the parsed int, not the 16-bit field, so a number too large for the field is
        // refused.
        if (!is_valid_status(values[0]))
            return std::unexpected("status must be 100 to 999");
        // With the status gone, the first value left is the count for every kind.
        values.erase(values.begin());
    }
    if (!values.empty())
        fault.count = values[0];
    return checked(std::move(fault));
}

std::expected<Fault, std::string> fault_from_json(std::string_view text)
{
    // With exceptions turned off, malformed text comes back as a discarded value and becomes an
    // ordinary error.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected("expected a JSON object");
    Fault fault;
    auto kind = document.find("kind");
    if (kind == document.end() || !kind->is_string())
        return std::unexpected(
            "\"kind\" must be one of status, corrupt, truncate, reset, stall, redirect, endless, norange, change, "
            "badrange");
    auto parsed_kind = fault_kind_from_name(kind->get<std::string>());
    if (!parsed_kind)
        return std::unexpected("unknown fault kind: " + kind->get<std::string>());
    fault.kind = *parsed_kind;
    if (auto pattern = document.find("pattern"); pattern != document.end()) {
        if (!pattern->is_string())
            return std::unexpected("\"pattern\" must be a string");
        fault.pattern = pattern->get<std::string>();
    }
    if (auto status = document.find("status"); status != document.end()) {
        if (!status->is_number_integer() || !is_valid_status(status->get<int>()))
            return std::unexpected("\"status\" must be a number from 100 to 999");
        fault.status = static_cast<std::uint16_t>(status->get<int>());
    }
    if (auto location = document.find("location"); location != document.end()) {
        if (!location->is_string())
            return std::unexpected("\"location\" must be a string");
        fault.location = location->get<std::string>();
    }
    // Null means the same as leaving the field out, which is how fault_to_json writes an unset
    // count.
    if (auto count = document.find("count"); count != document.end() && !count->is_null()) {
        if (!count->is_number_integer())
            return std::unexpected("\"count\" must be a whole number");
        fault.count = count->get<int>();
    }
    if (auto bytes = document.find("bytes"); bytes != document.end() && !bytes->is_null()) {
        // Zero is allowed and cuts the body before its first byte; negative numbers are not
        // unsigned and fail here.
        if (fault.kind != FaultKind::Truncate || !bytes->is_number_unsigned())
            return std::unexpected("\"bytes\" is a whole number, for truncate only");
        fault.bytes = bytes->get<std::uint64_t>();
    }
    return checked(std::move(fault));
}

nlohmann::json fault_to_json(const Fault& fault)
{
    return {
        {"kind", fault_kind_name(fault.kind)},
        {"pattern", fault.pattern},
        {"status", fault.status},
        {"location", fault.location},
        {"count", fault.count ? nlohmann::json(*fault.count) : nlohmann::json(nullptr)},
        {"bytes", fault.bytes ? nlohmann::json(*fault.bytes) : nlohmann::json(nullptr)},
    };
}

void corrupt_bytes(std::string& body)
{
    if (body.empty())
        return;
    std::size_t positions[] = {0, body.size() / 2, body.size() - 1};
    std::sort(std::begin(positions), std::end(positions));
    // Short bodies repeat a position, and a second XOR would undo the first: two bytes give 0, 1,
    // 1, so without this the last byte would come out unchanged. Ten bytes give 0, 5 and 9.
    auto end = std::unique(std::begin(positions), std::end(positions));
    for (auto it = std::begin(positions); it != end; ++it)
        body[*it] = static_cast<char>(body[*it] ^ 0x5a);
}

void FaultTable::add(Fault fault)
{
    faults_.push_back(std::move(fault));
}

std::optional<Fault> FaultTable::take(std::string_view path)
{
    for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
        if (!glob_match(it->pattern, path))
            continue;
        // Copied before the count drops and the entry may be erased, so the caller gets the count
        // as it stood before this request.
        Fault taken = *it;
        if (it->count && --*it->count <= 0)
            faults_.erase(std::next(it).base());
        return taken;
    }
    return std::nullopt;
}

} // namespace kelvane::devserver
