// The JSON reader: any bytes either read as a document or as nothing; a document that is written
// and read again is the same value, without repeated members.

#include "check.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = kelvane::json::parse(text);
    if (!document)
        return 0;
    const auto& root = document->root();
    if (root.is_object() || root.is_array())
        (void)kelvane::json::record_members(*document, root, {"build", "files", "stamp"}, 1);
    (void)kelvane::json::read_size(root);
    (void)kelvane::json::read_string(root);
    auto written = kelvane::json::write(root);
    auto again = kelvane::json::parse(written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->root() == root);
    FUZZ_CHECK(kelvane::json::write(again->root()) == written);
    if (root.is_object()) {
        for (const auto& [name, value] : root.items())
            FUZZ_CHECK(!again->repeated(again->root(), name));
    }
    return 0;
}
