#pragma once
// Puts files into a published tree without rewriting what is already right. A file that already
// holds the wanted content (compared by size and blob name, never by time) is kept; otherwise a
// file known to hold that content is hard-linked in its place; only when there is none are the
// bytes written. Every new name arrives through a temporary file in its own directory and a
// rename, so that a server reading meanwhile sees the old file or the new one, never a part, and
// nothing is ever changed in place (which is what makes sharing an inode between names safe).
// Nothing is synced until sync_written, except by place_durably.
// One thread at a time; one Placer per publish.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace kelvane::publish {

enum class Placed {
    Kept, // already held the content; not touched
    Linked, // now a hard link to another file with the content
    Written, // the bytes were written
};

struct Content {
    std::string blob;
    std::uint64_t size = 0;
    // Where the bytes come from when they must be written: a file (checked against `blob` while it
    // is copied) or bytes in memory, borrowed for the call.
    std::variant<std::filesystem::path, std::string_view> bytes;
};

class Placer {
public:
    // Told of every file placed, in order, once it is in place.
    using Observer = std::function<void(const std::filesystem::path& file, Placed how)>;

    explicit Placer(Observer observer = {});

    // `file` is believed to hold the content named `blob`; it is checked before it is linked from.
    void offer(const std::filesystem::path& file, const std::string& blob);

    [[nodiscard]] std::expected<Placed, std::string> place(const std::filesystem::path& target, const Content& content);

    // Makes what was written or linked so far reach the disk, one sync per file system.
    [[nodiscard]] std::expected<void, std::string> sync_written();

    // For a document that switches readers over: compared byte for byte, and when it differs
    // replaced through a synced temporary file, a rename and a sync of its directory.
    [[nodiscard]] std::expected<Placed, std::string> place_durably(
        const std::filesystem::path& target, std::string_view bytes);

private:
    struct Checked {
        std::uint64_t size = 0;
        std::int64_t modified_ns = 0;
        std::string blob;
    };

    // The blob name of a regular file, hashed once per run and inode while it stays unchanged.
    [[nodiscard]] std::optional<std::string> blob_of(const std::filesystem::path& file, std::uint64_t size);
    // A file checked to hold `content`, if one is known or offered.
    [[nodiscard]] std::optional<std::filesystem::path> source_for(const Content& content);
    [[nodiscard]] bool link_from_known(const std::filesystem::path& target, const Content& content);
    [[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& target, const Content& content);
    void placed(const std::filesystem::path& target, const std::string& blob, Placed how);

    Observer observer_;
    std::unordered_map<std::string, std::filesystem::path> known_; // blob -> a file checked to hold it
    std::unordered_multimap<std::string, std::filesystem::path> offered_; // blob -> unchecked files
    std::map<std::pair<dev_t, ino_t>, Checked> checked_;
    std::map<dev_t, std::filesystem::path> written_devices_; // a directory on each file system written to
};

} // namespace kelvane::publish
