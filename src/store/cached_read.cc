#include "store/cached_read.h"

#include <sys/uio.h>

#include <cerrno>

namespace kelvane {

std::optional<Bytes> read_if_cached(int fd, std::size_t size)
{
    Bytes bytes;
    bool complete = true;
    bytes.resize_and_overwrite(size, [fd, &complete](char* data, std::size_t capacity) {
        std::size_t filled = 0;
        while (filled < capacity) {
            iovec part{data + filled, capacity - filled};
            // A read that is partly cached returns the cached part; the next call then says EAGAIN.
            auto got = ::preadv2(fd, &part, 1, static_cast<off_t>(filled), RWF_NOWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                complete = false;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    });
    if (!complete)
        return std::nullopt;
    return bytes;
}

} // namespace kelvane
