// Minisign public-key and signature files, and base64. The first byte picks the reader; a file
// that reads is written and read back unchanged, and a signature that reads is checked against a
// fixed key (which must refuse it: the fuzzer has no secret key).

#include "check.h"
#include "lib/update/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

const kelvane::minisign::PublicKey& fixed_key()
{
    static const auto key
        = *kelvane::minisign::parse_public_key("untrusted comment: minisign public key D0D974F62131CA9A\n"
                                               "RWSayjEh9nTZ0J7NvFAmAM+kAi57sJCDO2idj/aehKUNWojkFnApgF4/\n");
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kelvane::minisign;
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        if (auto key = parse_public_key(text)) {
            auto again = parse_public_key(public_key_file(*key));
            FUZZ_CHECK(again && again->id == key->id && again->key == key->key);
            auto decoded = decode_public_key(encode_public_key(*key));
            FUZZ_CHECK(decoded && decoded->key == key->key);
        }
        break;
    case 1:
        if (auto key = decode_public_key(text))
            FUZZ_CHECK(parse_public_key(public_key_file(*key)).has_value());
        break;
    case 2:
        if (auto signature = parse_signature(text)) {
            auto again = parse_signature(signature_file(*signature));
            FUZZ_CHECK(again && again->signature == signature->signature
                && again->trusted_comment == signature->trusted_comment
                && again->global_signature == signature->global_signature);
            FUZZ_CHECK(!verify(fixed_key(), *signature, text).has_value());
        }
        break;
    case 3:
        if (auto decoded = base64_decode(text)) {
            auto again = base64_decode(base64_encode(*decoded));
            FUZZ_CHECK(again && *again == *decoded);
        }
        break;
    }
    return 0;
}
