/*
 * Turns bytes into blob names: the SHA-256 of the content, cut to its first half and written as 32
 * lowercase hex digits. Bytes already in memory are hashed in one call, while DigestStream hashes
 * pieces and file_digest feeds it a regular file. Both ways end in blob_name_of_sha256, so the
 * same content gets the same name by either. The OpenSSL functions are reached through one table
 * of pointers, filled on first use and shared by all threads.
 */
#include "runtime/files.h"
#include "runtime/shared_library.h"
#include "store/digest_stream.h"
#include "store/store.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kelvane {

namespace {

// libcrypto, opened at the first digest instead of by the dynamic loader at start (2 to 3 ms
// there); on a warm start the HTTP library has brought it in by then.
struct Evp {
    // decltype takes each pointer's type from the OpenSSL header, so a call through the table is
    // type-checked like a direct one.
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_Digest) digest;
    decltype(&::EVP_MD_CTX_new) context_new;
    decltype(&::EVP_MD_CTX_free) context_free;
    decltype(&::EVP_DigestInit_ex) init;
    decltype(&::EVP_DigestUpdate) update;
    decltype(&::EVP_DigestFinal_ex) final;
};

Evp open_evp()
{
    constexpr const char* kSoname = "libcrypto.so.3";
    auto opened = SharedLibrary::open(kSoname);
    Evp evp{};
    const bool complete = opened && opened->take("EVP_sha256", evp.sha256) && opened->take("EVP_Digest", evp.digest)
        && opened->take("EVP_MD_CTX_new", evp.context_new) && opened->take("EVP_MD_CTX_free", evp.context_free)
        && opened->take("EVP_DigestInit_ex", evp.init) && opened->take("EVP_DigestUpdate", evp.update)
        && opened->take("EVP_DigestFinal_ex", evp.final);
    if (!complete) {
        // Without a digest no stored file can be told sound or damaged; stopping is the one way
        // that leaves every one of them as it is.
        const std::string why = opened ? std::string("it lacks a function the program uses") : opened.error();
        std::fprintf(stderr, "kelvane-desktop: %s cannot be used: %s\n", kSoname, why.c_str());
        std::abort();
    }
    return evp;
}

const Evp& evp()
{
    // Initialization of a function-local static runs once even when threads race here; the others
    // wait until the table is filled.
    static const Evp once = open_evp();
    return once;
}

} // namespace

std::string digest(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    // One-shot EVP digest: OpenSSL picks the fastest SHA-256 code for this processor.
    evp().digest(bytes.data(), bytes.size(), hash.data(), &length, evp().sha256(), nullptr);
    return blob_name_of_sha256(hash.data());
}

struct DigestStream::Context {
    // The deleter is the loaded library's own free function, held as a pointer beside the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{evp().context_new(), evp().context_free};
};

DigestStream::DigestStream()
    : context_(std::make_unique<Context>())
{
    restart();
}

// Defaulted here rather than in the header because destroying or moving the unique_ptr needs
// Context to be a complete type.
DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

bool DigestStream::valid() const
{
    // context_ is null after a move from this stream; md is null when OpenSSL returned no context.
    return context_ && context_->md;
}

void DigestStream::restart()
{
    if (valid())
        evp().init(context_->md.get(), evp().sha256(), nullptr);
}

void DigestStream::update(std::string_view piece)
{
    if (valid())
        evp().update(context_->md.get(), piece.data(), piece.size());
}

std::string DigestStream::name()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    if (!valid() || evp().final(context_->md.get(), hash.data(), &length) != 1)
        return {};
    return blob_name_of_sha256(hash.data());
}

std::optional<FileDigest> file_digest(const std::filesystem::path& file, Links links)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
    FileDescriptor fd(::open(file.c_str(), flags));
    struct stat info { };
    // The type is checked on the open descriptor, not the path, so the file examined is the one
    // read below.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    DigestStream stream;
    if (!stream.valid())
        return std::nullopt;
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t size = 0;
    for (;;) {
        auto got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        // Counts the bytes hashed instead of taking st_size, so size and name describe the same
        // content even if the file's length changes meanwhile.
        size += static_cast<std::uint64_t>(got);
    }
    return FileDigest{stream.name(), size};
}

// Reads only the first 16 of the 32 hash bytes. Byte i fills characters 2i and 2i+1, high half
// first: 0xa7 at i = 1 puts 'a' at 2 and '7' at 3.
std::string blob_name_of_sha256(const unsigned char* sha256)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        name[2 * i] = kHex[sha256[i] >> 4];
        name[2 * i + 1] = kHex[sha256[i] & 0x0f];
    }
    return name;
}

// Uppercase digits are refused, since names are only ever written in lowercase. Store::has and
// Store::get ask this before building a path, so text holding '/' or '.' is turned away there.
bool is_blob_name(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace kelvane
