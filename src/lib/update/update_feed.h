#pragma once
// The update feed ("/desktop/latest.json" on the game server) and the trusted comment that every
// update package's signature carries. Pure functions; safe from any thread.
//
// Feed (JSON, one object; other members are skipped):
//   {"version": "0.1.5", "pub_date": "2025-03-01T12:00:00Z", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../kelvane-desktop_0.1.5_amd64.deb",
//                                   "signature": "<base64 of the package's .minisig file>"}}}
// Trusted comment of the package's signature, four words separated by single spaces:
//   kelvane-desktop 0.1.5 linux-x86_64 timestamp:1740830400

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::string_view kUpdateProduct = "kelvane-desktop";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct FeedPackage {
    std::string url; // absolute http(s) address of the package
    std::string signature; // base64 of the package's minisign signature file
};

struct UpdateFeed {
    std::string version; // a semantic version
    std::string pub_date; // RFC 3339
    std::string notes;
    std::map<std::string, FeedPackage> platforms;
};

// The error says what is wrong with the document.
[[nodiscard]] std::expected<UpdateFeed, std::string> parse_update_feed(std::string_view text);
[[nodiscard]] std::string write_update_feed(const UpdateFeed& feed);

struct SignedRelease {
    std::string version;
    std::string platform;
    std::uint64_t timestamp = 0;
};

[[nodiscard]] std::string trusted_comment(const SignedRelease& release);
[[nodiscard]] std::expected<SignedRelease, std::string> parse_trusted_comment(std::string_view comment);

} // namespace kelvane
