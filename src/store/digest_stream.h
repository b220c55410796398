#pragma once
// SHA-256 computed piece by piece, so that a blob is named without being held whole: what the store
// runs over a body as it arrives, and over a file read in pieces. A DigestStream is used by one
// thread at a time (it may be handed from one thread to another between calls); file_digest is safe
// from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

class DigestStream {
public:
    DigestStream();
    ~DigestStream();
    DigestStream(DigestStream&&) noexcept;
    DigestStream& operator=(DigestStream&&) noexcept;

    // False if OpenSSL could not make a context: nothing is hashed and `name` is empty.
    [[nodiscard]] bool valid() const;
    // Forgets everything passed so far.
    void restart();
    void update(std::string_view piece);
    // The blob name of everything passed to `update` since the last restart, as `digest` gives it,
    // or empty without a context. Ends the stream: restart before the next update.
    [[nodiscard]] std::string name();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

struct FileDigest {
    std::string blob;
    std::uint64_t size = 0;
};

// Whether file_digest follows a symbolic link in the file's place.
enum class Links { Follow, Refuse };

// The blob name and size of a regular file, read in pieces; nullopt if it cannot be opened or read,
// is not a regular file, or is a symbolic link that `links` refuses. It never waits for a writer of
// a FIFO in the file's place.
[[nodiscard]] std::optional<FileDigest> file_digest(const std::filesystem::path& file, Links links);

} // namespace kelvane
