/*
 * Writes and reads the framing of an update request: a short text header that declares two
 * lengths, followed by exactly that many bytes. The header parser works on a growing prefix and
 * has three outcomes: an error, a header, or nothing yet, so a reader can refuse bad input before
 * taking in the large part. The whole-request parser builds on it and cuts the input into views by
 * the declared lengths.
 */
#include "lib/update/install_request.h"

#include "lib/update/semver.h"

#include <fmt/format.h>

#include <charconv>

namespace kelvane {

namespace {

// Used by the writer, by the parser and in the offset of the version view, so both ends of the
// request must agree on it.
constexpr std::string_view kMagic = "kelvane-install-update 1";

// "<name> <decimal>" with no sign, no leading zero and no other character.
std::optional<std::size_t> size_field(std::string_view line, std::string_view name)
{
    // The size test demands at least one character after the space and also keeps the index in
    // range. For "signature 312" the digits start at 10.
    if (!line.starts_with(name) || line.size() <= name.size() + 1 || line[name.size()] != ' ')
        return std::nullopt;
    auto digits = line.substr(name.size() + 1);
    if (digits.size() > 1 && digits[0] == '0')
        return std::nullopt;
    std::size_t value = 0;
    // `from_chars` takes no sign for an unsigned type and reports overflow as an error; comparing
    // `end` refuses trailing characters such as "312x".
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string install_request_header(std::string_view version, std::size_t signature_bytes, std::size_t package_bytes)
{
    return fmt::format("{}\nversion {}\nsignature {}\npackage {}\n\n", kMagic, version, signature_bytes, package_bytes);
}

std::expected<std::optional<InstallRequestHeader>, std::string> parse_install_request_header(std::string_view input)
{
    // The search window is bounded, so the empty line must end within the first
    // kMaxInstallHeaderBytes bytes even when `input` is a complete request.
    const auto end = input.substr(0, kMaxInstallHeaderBytes).find("\n\n");
    if (end == std::string_view::npos) {
        if (input.size() >= kMaxInstallHeaderBytes)
            return std::unexpected(fmt::format("its header is longer than {} bytes", kMaxInstallHeaderBytes));
        // Compares only as much as has arrived: "kelv" or no input at all may still become a
        // request, while "GET" is refused at once.
        if (!kMagic.starts_with(input.substr(0, kMagic.size())))
            return std::unexpected(std::string("it is not an install request"));
        return std::optional<InstallRequestHeader>();
    }
    std::string_view lines[4];
    // Keeps the newline of the last line but not the empty line, so each of the four lines ends in
    // a newline and a fifth one shows up as a non-empty `rest`.
    std::string_view rest = input.substr(0, end + 1);
    for (auto& line : lines) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos)
            return std::unexpected(std::string("its header is incomplete"));
        line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
    }
    if (!rest.empty())
        return std::unexpected(std::string("its header has lines of no meaning"));
    if (lines[0] != kMagic)
        return std::unexpected(std::string("it is not an install request"));
    if (!lines[1].starts_with("version ") || !parse_semver(lines[1].substr(8)))
        return std::unexpected(std::string("it names no semantic version"));
    auto signature = size_field(lines[2], "signature");
    auto package = size_field(lines[3], "package");
    if (!signature || !package)
        return std::unexpected(std::string("its header has no valid sizes"));
    if (*signature == 0 || *package == 0)
        return std::unexpected(std::string("its signature or package is empty"));
    // These bounds also keep the sum in `total_bytes` far from overflowing, so they must be
    // checked before a header is returned.
    if (*signature > kMaxSignatureFileBytes)
        return std::unexpected(fmt::format("its signature is larger than {} bytes", kMaxSignatureFileBytes));
    if (*package > kMaxUpdatePackageBytes)
        return std::unexpected(fmt::format("its package is larger than {} bytes", kMaxUpdatePackageBytes));
    InstallRequestHeader header;
    header.version = std::string(lines[1].substr(8));
    header.signature_bytes = *signature;
    header.package_bytes = *package;
    // `end` is the first of the two newlines. In a header for version 0.1.5 with sizes 312 and
    // 48213504 it is 69, so the signature starts at 71.
    header.header_bytes = end + 2;
    return header;
}

std::expected<InstallRequest, std::string> parse_install_request(std::string_view input)
{
    if (input.empty())
        return std::unexpected(std::string("it is empty"));
    auto header = parse_install_request_header(input);
    if (!header)
        return std::unexpected(header.error());
    if (!*header)
        return std::unexpected(std::string("it ends inside its header"));
    const auto& found = **header;
    if (input.size() < found.total_bytes())
        return std::unexpected(fmt::format("it ends after {} of {} bytes", input.size(), found.total_bytes()));
    if (input.size() > found.total_bytes())
        return std::unexpected(std::string("it holds more bytes than its header declares"));
    InstallRequest request;
    // Cut from `input` rather than from `found`, whose string dies with this function. The offset
    // skips the 24 characters of the first line, its newline and "version ", which makes 33.
    request.version = input.substr(8 + kMagic.size() + 1, found.version.size());
    request.signature_file = input.substr(found.header_bytes, found.signature_bytes);
    request.package = input.substr(found.header_bytes + found.signature_bytes);
    return request;
}

} // namespace kelvane
