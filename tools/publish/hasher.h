#pragma once
// The blob name and size of content that arrives in pieces (a file being copied, a body as it
// downloads): the same names as kelvane::digest gives for the whole content at once. Files are
// named by the store's file_digest. A Hasher is used by one thread at a time.

#include "store/digest_stream.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::publish {

class Hasher {
public:
    void update(std::string_view bytes);
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The blob name of everything passed so far; the Hasher starts over afterwards.
    [[nodiscard]] std::string finish();

private:
    DigestStream stream_;
    std::uint64_t size_ = 0;
};

} // namespace kelvane::publish
