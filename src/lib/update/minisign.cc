/*
 * Reads, writes, checks and makes minisign keys and signatures on top of libsodium. Parsing goes
 * from lines to base64 to a block of exact length, and only then are fields copied out at fixed
 * offsets. Checking takes a parsed key and a parsed signature and tests two signatures: one over
 * the message or its hash, the other over the first signature joined with the trusted comment.
 * Signing produces the same pair in the same order, and the file writers emit text that the
 * parsers read back.
 */
#include "lib/update/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace kelvane::minisign {

namespace {

// The trailing space belongs to both prefixes; a comment line without it is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// 158 bytes. `parse_secret_key` reads the three two-byte marks at 0, 2 and 4, the key id at 54,
// the 64-byte key at 62 and the checksum at 126; the bytes from 6 to 53 are not looked at.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
constexpr std::size_t kMaxTrustedComment = 8192;

const unsigned char* bytes_of(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

void ensure_sodium()
{
    // Idempotent and thread-safe; only fails when the system has no randomness source.
    [[maybe_unused]] static const int ready = sodium_init();
}

// The lines of a small text file: "\n" ends a line and carriage returns before it are dropped (as
// the minisign command trims them), the last line end is optional and empty lines at the end are
// ignored.
std::vector<std::string_view> lines_of(std::string_view file)
{
    // The views point into `file`, which must outlive them. "a\r\n\nb\n\n" gives "a", "" and "b":
    // an empty line in the middle is kept and still counts towards the fixed line numbers the
    // parsers expect.
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        auto end = file.find('\n');
        auto line = file.substr(0, end);
        while (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Copies N bytes without looking at the length of `bytes`, so a caller must first make sure that
// many are there. The parsers do so through the exact size check in `decode_line`.
template <std::size_t N> void copy_into(std::array<std::uint8_t, N>& target, std::string_view bytes)
{
    std::memcpy(target.data(), bytes.data(), N);
}

// The view is only good while the array lives, so a temporary array must not be passed where the
// view is kept.
std::string_view view_of(const auto& array)
{
    return {reinterpret_cast<const char*>(array.data()), array.size()};
}

std::array<std::uint8_t, crypto_generichash_BYTES_MAX> blake2b_512(std::string_view message)
{
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes_of(message), message.size(), nullptr, 0);
    return digest;
}

std::expected<std::string, std::string> decode_line(std::string_view line, std::size_t size, std::string_view what)
{
    auto bytes = base64_decode(line);
    if (!bytes)
        return std::unexpected(fmt::format("the {} is not base64", what));
    // An exact match, not a minimum: the fixed offsets used on the result rely on it, and extra
    // bytes are refused as well as missing ones.
    if (bytes->size() != size)
        return std::unexpected(fmt::format("the {} has {} bytes, not {}", what, bytes->size(), size));
    return bytes;
}

} // namespace

std::string key_id_text(const KeyId& id)
{
    // The number the minisign command prints: little-endian, upper-case hex, no leading zeros.
    std::uint64_t number = 0;
    // Walks from the last byte to the first, which makes the last one the most significant: the id
    // 01 02 00 00 00 00 00 00 prints as "201".
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        number = (number << 8) | *it;
    return fmt::format("{:X}", number);
}

std::string base64_encode(std::string_view bytes)
{
    // The length macro counts the terminating zero that libsodium writes, so three bytes need a
    // buffer of 5 and leave 4 characters after the `pop_back`.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back(); // the terminating zero
    return text;
}

std::expected<std::string, std::string> base64_decode(std::string_view text)
{
    // Rounded up to cover a last group that is not full: 100 characters reserve 78 bytes, and the
    // 74 of a signature block are then kept by the resize.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t size = 0;
    const char* end = nullptr;
    // When given an end pointer, libsodium stops at the first foreign character and still reports
    // success. Comparing `end` with the end of the text is what refuses a line with trailing
    // garbage or an embedded space.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
            nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::unexpected(std::string("invalid base64"));
    bytes.resize(size);
    return bytes;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file)
{
    auto lines = lines_of(file);
    if (lines.size() != 2)
        return std::unexpected(fmt::format("a public key file has 2 lines, this one {}", lines.size()));
    if (!lines[0].starts_with(kUntrustedPrefix))
        return std::unexpected(std::string("the public key file does not start with an untrusted comment"));
    auto bytes = decode_line(lines[1], kPublicKeyBytes, "public key");
    if (!bytes)
        return std::unexpected(bytes.error());
    if (!bytes->starts_with("Ed"))
        return std::unexpected(std::string("the public key is not an Ed25519 key"));
    PublicKey key;
    // The two-letter algorithm mark takes bytes 0 and 1, the id 2 to 9 and the key 10 to 41.
    copy_into(key.id, std::string_view(*bytes).substr(2));
    copy_into(key.key, std::string_view(*bytes).substr(10));
    return key;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file)
{
    // There are two layers of base64: the outer one wraps the whole key file in a single string,
    // and the second line inside it is base64 again.
    auto file = base64_decode(base64_file);
    if (!file)
        return std::unexpected(std::string("the public key is not base64"));
    return parse_public_key(*file);
}

std::string public_key_file(const PublicKey& key)
{
    return fmt::format("{}minisign public key {}\n{}\n", kUntrustedPrefix, key_id_text(key.id),
        base64_encode("Ed" + std::string(view_of(key.id)) + std::string(view_of(key.key))));
}

std::string encode_public_key(const PublicKey& key)
{
    return base64_encode(public_key_file(key));
}

std::expected<SecretKey, std::string> parse_secret_key(std::string_view file)
{
    ensure_sodium();
    auto lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return std::unexpected(std::string("not a minisign secret key file"));
    auto decoded = decode_line(lines[1], kSecretKeyBytes, "secret key");
    if (!decoded)
        return std::unexpected(decoded.error());
    std::string_view bytes = *decoded;
    if (bytes.substr(0, 2) != "Ed" || bytes.substr(4, 2) != "B2")
        return std::unexpected(std::string("the secret key is not an Ed25519 key with a BLAKE2b checksum"));
    // The length is given explicitly because a plain literal would end at its first zero and
    // compare as empty.
    if (bytes.substr(2, 2) != std::string_view("\0\0", 2))
        return std::unexpected(std::string("the secret key is encrypted; only unencrypted keys (minisign -G -W) "
                                           "can be used here"));
    SecretKey key;
    copy_into(key.id, bytes.substr(54));
    copy_into(key.key, bytes.substr(62));
    auto checksum = bytes.substr(126, 32);
    std::array<std::uint8_t, 32> expected{};
    // The checksum covers the algorithm mark, the id and the key, 74 bytes in all, so a damaged id
    // is noticed too when a checksum is present.
    std::string covered = "Ed" + std::string(bytes.substr(54, 8 + 64));
    crypto_generichash(expected.data(), expected.size(), bytes_of(covered), covered.size(), nullptr, 0);
    // `minisign -W` leaves the checksum of an unencrypted key zero.
    const bool zero = std::ranges::all_of(checksum, [](char c) { return c == 0; });
    if (!zero && checksum != view_of(expected))
        return std::unexpected(std::string("the secret key's checksum does not match"));
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> derived{};
    // The first 32 bytes of the key are the seed. Deriving the pair from it again and comparing
    // all 64 bytes proves that the stored public half fits, which also catches damage when the
    // checksum is zero.
    crypto_sign_seed_keypair(public_key.data(), derived.data(), key.key.data());
    if (derived != key.key)
        return std::unexpected(std::string("the secret key is damaged: its halves do not belong together"));
    return key;
}

PublicKey public_key_of(const SecretKey& key)
{
    PublicKey public_key;
    public_key.id = key.id;
    // An Ed25519 secret key in libsodium's form carries its public key in the second half, so
    // nothing has to be computed.
    std::copy(key.key.begin() + 32, key.key.end(), public_key.key.begin());
    return public_key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file)
{
    auto lines = lines_of(file);
    if (lines.size() != 4)
        return std::unexpected(fmt::format("a signature file has 4 lines, this one {}", lines.size()));
    if (!lines[0].starts_with(kUntrustedPrefix))
        return std::unexpected(std::string("the signature file does not start with an untrusted comment"));
    auto bytes = decode_line(lines[1], kSignatureBytes, "signature");
    if (!bytes)
        return std::unexpected(bytes.error());
    Signature signature;
    // Only the case of the second letter differs: "ED" signs the BLAKE2b-512 hash of the message,
    // "Ed" the message itself. Mixing them up makes every check fail.
    if (bytes->starts_with("ED"))
        signature.prehashed = true;
    else if (bytes->starts_with("Ed"))
        signature.prehashed = false;
    else
        return std::unexpected(std::string("unknown signature algorithm"));
    copy_into(signature.id, std::string_view(*bytes).substr(2));
    copy_into(signature.signature, std::string_view(*bytes).substr(10));
    if (!lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(std::string("the signature file has no trusted comment"));
    signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
    if (signature.trusted_comment.size() > kMaxTrustedComment)
        return std::unexpected(std::string("the trusted comment is too long"));
    auto global = decode_line(lines[3], 64, "global signature");
    if (!global)
        return std::unexpected(global.error());
    copy_into(signature.global_signature, *global);
    return signature;
}

std::string signature_file(const Signature& signature)
{
    // Must mirror the choice in `parse_signature`, or a written signature would be checked against
    // the wrong bytes.
    std::string algorithm = signature.prehashed ? "ED" : "Ed";
    return fmt::format("{}signature from minisign secret key\n{}\n{}{}\n{}\n", kUntrustedPrefix,
        base64_encode(algorithm + std::string(view_of(signature.id)) + std::string(view_of(signature.signature))),
        kTrustedPrefix, signature.trusted_comment, base64_encode(view_of(signature.global_signature)));
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message)
{
    ensure_sodium();
    // Comparing ids first gives a clear message for a wrong key. It proves nothing by itself,
    // because the id is not covered by either signature.
    if (signature.id != key.id)
        return std::unexpected(fmt::format("the signature is from key {}, not from the update key {}",
            key_id_text(signature.id), key_id_text(key.id)));
    std::optional<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>> digest;
    if (signature.prehashed)
        digest = blake2b_512(message);
    // For a prehashed signature the view points into `digest`, which is why that lives at function
    // scope.
    std::string_view signed_bytes = digest ? view_of(*digest) : message;
    if (crypto_sign_verify_detached(
            signature.signature.data(), bytes_of(signed_bytes), signed_bytes.size(), key.key.data())
        != 0)
        return std::unexpected(std::string("the signature does not match the package"));
    // Binds the trusted comment to this very signature, so a comment taken from another file fails
    // here. The untrusted comment is covered by nothing and is dropped at parsing.
    std::string global = std::string(view_of(signature.signature)) + signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global), global.size(), key.key.data())
        != 0)
        return std::unexpected(std::string("the signature of the trusted comment does not match"));
    return {};
}

// The comment becomes one line of the file, so the result reads back through `parse_signature`
// only if it holds no line end and stays within kMaxTrustedComment.
Signature sign(const SecretKey& key, std::string_view message, std::string_view trusted_comment, bool prehashed)
{
    ensure_sodium();
    Signature signature;
    signature.prehashed = prehashed;
    signature.id = key.id;
    signature.trusted_comment = trusted_comment;
    std::optional<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>> digest;
    if (prehashed)
        digest = blake2b_512(message);
    std::string_view signed_bytes = digest ? view_of(*digest) : message;
    crypto_sign_detached(
        signature.signature.data(), nullptr, bytes_of(signed_bytes), signed_bytes.size(), key.key.data());
    // Needs the finished message signature, so the two signing steps cannot change places; the
    // joined bytes must equal those built in `verify`.
    std::string global = std::string(view_of(signature.signature)) + signature.trusted_comment;
    crypto_sign_detached(signature.global_signature.data(), nullptr, bytes_of(global), global.size(), key.key.data());
    return signature;
}

} // namespace kelvane::minisign
