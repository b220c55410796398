#pragma once
// What the program hands to the install helper (`kelvane-install-update`, run as root): the
// version it expects, the package's minisign signature file and the package itself, one request
// on the helper's standard input. The helper trusts none of it until the signature verifies
// against the key built into the helper. Pure functions; safe from any thread.
//
// The request is a header of four text lines, an empty line, then the signature file's bytes and
// the package's bytes, and nothing after them:
//   kelvane-install-update 1
//   version 0.1.5
//   signature 312
//   package 48213504
//
//   <312 bytes of the .minisig file><48213504 bytes of the .deb>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The helper's file name in the program's resource directory.
inline constexpr std::string_view kInstallHelperName = "kelvane-install-update";

// Bounds of a request; the package bound is also the update client's download cap.
inline constexpr std::size_t kMaxUpdatePackageBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMaxSignatureFileBytes = std::size_t{16} << 10;
inline constexpr std::size_t kMaxInstallHeaderBytes = 256;

struct InstallRequest {
    std::string_view version;
    std::string_view signature_file;
    std::string_view package;
};

struct InstallRequestHeader {
    std::string version;
    std::size_t signature_bytes = 0;
    std::size_t package_bytes = 0;
    std::size_t header_bytes = 0; // up to and including the empty line
    [[nodiscard]] std::size_t total_bytes() const { return header_bytes + signature_bytes + package_bytes; }
};

// The header for a request; the signature and package bytes follow it.
[[nodiscard]] std::string install_request_header(
    std::string_view version, std::size_t signature_bytes, std::size_t package_bytes);

// The header at the start of `input`, once the empty line that ends it is there; nothing while
// `input` holds no such line yet and is shorter than kMaxInstallHeaderBytes. An error when the
// header is malformed or too long, names no semantic version, or declares an empty package or sizes
// above the bounds.
[[nodiscard]] std::expected<std::optional<InstallRequestHeader>, std::string> parse_install_request_header(
    std::string_view input);

// A whole request: the header and exactly the bytes it declares. The views point into `input`.
[[nodiscard]] std::expected<InstallRequest, std::string> parse_install_request(std::string_view input);

} // namespace kelvane
