#pragma once
// Content encodings as a CDN applies them: whether a request accepts one, and the compressed
// bytes. The free functions are pure; CompressionCache is safe to call from any thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kelvane::devserver {

[[nodiscard]] bool is_supported_encoding(std::string_view encoding); // "gzip" or "br"

// True if the Accept-Encoding value allows `encoding` (named or "*", with a q-value above 0).
[[nodiscard]] bool accepts_encoding(std::string_view accept_encoding, std::string_view encoding);

// `bytes` compressed with a supported encoding; nullopt if the encoder fails.
[[nodiscard]] std::optional<std::string> compress(std::string_view bytes, std::string_view encoding);

// Compressed files, kept until the file's size or modification time changes.
class CompressionCache {
public:
    [[nodiscard]] std::optional<std::string> get(
        const std::filesystem::path& file, std::string_view bytes, std::string_view encoding);

private:
    struct Entry {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        std::string compressed;
    };
    std::mutex mutex_;
    std::map<std::tuple<std::string, std::string>, Entry> entries_; // guarded by mutex_
};

} // namespace kelvane::devserver
