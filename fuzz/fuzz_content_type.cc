// The content-type table: any path gets a type from the table or the octet-stream fallback, and
// a response of that type gets the headers that keep it from acting as a page.

#include "check.h"
#include "protocol/responses.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view path(reinterpret_cast<const char*>(data), size);
    auto type = kelvane::content_type_for(path);
    FUZZ_CHECK(!type.empty());
    FUZZ_CHECK(type == "application/octet-stream" || path.find('.') != std::string_view::npos);
    auto response = kelvane::with_resource_policy(
        kelvane::make_response(200, type, kelvane::cache_policy::revalidate, kelvane::Bytes(path)),
        "https://x.example");
    FUZZ_CHECK(kelvane::find_header(response.headers, "x-content-type-options") == "nosniff");
    FUZZ_CHECK(kelvane::find_header(response.headers, "content-security-policy").has_value());
    return 0;
}
