// URI splitting and percent-decoding: the path always begins with "/", the decoded path is valid
// UTF-8, and making valid UTF-8 valid changes nothing.

#include "check.h"
#include "protocol/uri.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto target = kelvane::split_uri(std::string("kelvane://localhost").append(bytes));
    FUZZ_CHECK(target.path.starts_with("/"));
    FUZZ_CHECK(target.path_and_query.starts_with(target.path));
    auto decoded = kelvane::decode_path(target.path);
    FUZZ_CHECK(kelvane::to_valid_utf8(decoded) == decoded);
    (void)kelvane::split_uri(bytes);
    auto valid = kelvane::to_valid_utf8(bytes);
    FUZZ_CHECK(kelvane::to_valid_utf8(valid) == valid);
    auto raw = kelvane::decode_path(bytes);
    FUZZ_CHECK(kelvane::to_valid_utf8(raw) == raw);
    return 0;
}
