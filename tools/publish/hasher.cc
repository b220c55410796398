/*
 * Feeds each piece to the digest stream while counting bytes, and finish() resets both.
 */
#include "publish/hasher.h"

namespace kelvane::publish {

void Hasher::update(std::string_view bytes)
{
    stream_.update(bytes);
    size_ += bytes.size();
}

std::string Hasher::finish()
{
    auto name = stream_.name();
    stream_.restart();
    size_ = 0;
    return name;
}

} // namespace kelvane::publish
