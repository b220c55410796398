#pragma once
// Reads a file's bytes on the calling thread only when the kernel can serve them from the page
// cache, so that a task on the runtime's workers can read a warm blob without a trip through the
// blocking pool. Any thread may call it; it never waits for a disk.

#include "runtime/task.h"

#include <cstddef>
#include <optional>

namespace kelvane {

// `size` bytes from the start of `fd`, or nullopt when any of them would have to come from the disk,
// when the file system cannot tell (it does not support RWF_NOWAIT), when the file ends before `size`,
// or on any other error. nullopt says only "read it the ordinary way", never that the file is absent.
[[nodiscard]] std::optional<Bytes> read_if_cached(int fd, std::size_t size);

} // namespace kelvane
