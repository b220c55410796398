#pragma once
// The files of a drop from outside the program, read for the page: each file is opened once
// without blocking, taken only if it is a regular file on a disk file system, and read with the
// bound applied while reading. Blocking file work: call it off the GTK main thread. Any thread.

#include "runtime/task.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {

// What the page may be handed by one drop, all files together.
inline constexpr std::size_t kLargestDrop = 64 * 1024 * 1024;

struct DroppedFile {
    std::string name; // the file's own name, without its directory
    std::string type; // content type by the name's extension
    Bytes data;
};

// The files of `paths` that can be read whole within `limit` bytes altogether, in order. A path
// that is no regular file (directory, FIFO, device, socket), lies on a kernel file system
// (/proc, /sys and the like, whose sizes are not what they hold) or does not fit in what is
// left of the limit is left out; the others are still read.
[[nodiscard]] std::vector<DroppedFile> read_dropped_files(
    const std::vector<std::filesystem::path>& paths, std::size_t limit = kLargestDrop);

// The script that hands `files` to the page script (webkit_fixes.js) just before the drop event.
// It does nothing in a document that is not on the program's own origin `kelvane://localhost`.
[[nodiscard]] std::string dropped_files_script(const std::vector<DroppedFile>& files);

} // namespace kelvane
