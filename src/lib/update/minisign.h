#pragma once
// The minisign signature scheme (Ed25519 over libsodium): its public key, secret key and
// signature files, verification and signing. Files are the text that the `minisign` command
// writes and reads; both the pre-hashed ("ED", BLAKE2b-512 of the file) and the legacy ("Ed")
// signature forms are understood. Pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvane::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

// Only the unencrypted form of a secret key file (`minisign -G -W`).
struct SecretKey {
    KeyId id{};
    std::array<std::uint8_t, 64> key{}; // Ed25519 seed followed by the public key
};

struct Signature {
    bool prehashed = true; // "ED": the signature covers BLAKE2b-512 of the file
    KeyId id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{}; // over `signature` followed by the trusted comment
};

// The key id as the minisign command prints it: upper-case hexadecimal without leading zeros.
[[nodiscard]] std::string key_id_text(const KeyId& id);

// A public key file: an "untrusted comment: " line and the 56-character key line.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view file);
// The base64 form of a whole public key file (152 characters for minisign's own files, fewer when
// the key id begins with zeros).
[[nodiscard]] std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file);
// A public key file's text, and its base64 form.
[[nodiscard]] std::string public_key_file(const PublicKey& key);
[[nodiscard]] std::string encode_public_key(const PublicKey& key);

[[nodiscard]] std::expected<SecretKey, std::string> parse_secret_key(std::string_view file);
[[nodiscard]] PublicKey public_key_of(const SecretKey& key);

// A signature file (".minisig"): untrusted comment, signature, trusted comment, global signature.
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view file);
[[nodiscard]] std::string signature_file(const Signature& signature);

// Checks the key id, the signature of `message` and the global signature. The error says which
// check failed.
[[nodiscard]] std::expected<void, std::string> verify(
    const PublicKey& key, const Signature& signature, std::string_view message);

// Signs `message`; `prehashed` false gives the legacy form.
[[nodiscard]] Signature sign(
    const SecretKey& key, std::string_view message, std::string_view trusted_comment, bool prehashed = true);

// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace kelvane::minisign
