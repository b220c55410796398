// The documents read from the game server, the seed and the update feed. The first byte picks the
// reader; the rest is the document. A listing that reads is written and read back unchanged.

#include "check.h"
#include "client/client.h"
#include "lib/update/update_feed.h"
#include "manifest/manifest.h"
#include "seed/seed.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        if (auto files = kelvane::parse_files(text)) {
            auto again = kelvane::parse_files(kelvane::write_files(*files));
            FUZZ_CHECK(again);
            FUZZ_CHECK(*again == *files);
        }
        break;
    case 1:
        (void)kelvane::parse_index(text);
        break;
    case 2:
        (void)kelvane::parse_shard(text);
        break;
    case 3:
        (void)kelvane::parse_seed(text);
        break;
    case 4:
        if (auto feed = kelvane::parse_update_feed(text)) {
            auto again = kelvane::parse_update_feed(kelvane::write_update_feed(*feed));
            FUZZ_CHECK(again);
            FUZZ_CHECK(again->version == feed->version && again->platforms.size() == feed->platforms.size());
        }
        break;
    case 5:
        if (auto release = kelvane::parse_trusted_comment(text)) {
            auto again = kelvane::parse_trusted_comment(kelvane::trusted_comment(*release));
            FUZZ_CHECK(again);
            FUZZ_CHECK(again->version == release->version && again->platform == release->platform
                && again->timestamp == release->timestamp);
        }
        break;
    }
    return 0;
}
