#pragma once
// Blob names of content that arrives in pieces (a file read in chunks, a body as it downloads):
// the same names as kelvane::digest gives for the whole content at once.
// A Hasher is used by one thread at a time; file_digest is safe from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::publish {

class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void update(std::string_view bytes);
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The blob name of everything passed so far; the Hasher starts over afterwards.
    [[nodiscard]] std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t size_ = 0;
};

struct FileDigest {
    std::string blob;
    std::uint64_t size = 0;
};

// The blob name and size of a regular file, read in chunks; nullopt if it cannot be read or is not
// a regular file (a symbolic link is followed).
[[nodiscard]] std::optional<FileDigest> file_digest(const std::filesystem::path& file);

} // namespace kelvane::publish
