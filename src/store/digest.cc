#include "runtime/files.h"
#include "store/digest_stream.h"
#include "store/store.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

namespace kelvane {

std::string digest(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    // One-shot EVP digest: OpenSSL picks the fastest SHA-256 code for this processor.
    EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr);
    return blob_name_of_sha256(hash.data());
}

struct DigestStream::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

DigestStream::DigestStream()
    : context_(std::make_unique<Context>())
{
    restart();
}

DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

bool DigestStream::valid() const
{
    return context_ && context_->md;
}

void DigestStream::restart()
{
    if (valid())
        EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr);
}

void DigestStream::update(std::string_view piece)
{
    if (valid())
        EVP_DigestUpdate(context_->md.get(), piece.data(), piece.size());
}

std::string DigestStream::name()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    if (!valid() || EVP_DigestFinal_ex(context_->md.get(), hash.data(), &length) != 1)
        return {};
    return blob_name_of_sha256(hash.data());
}

std::optional<FileDigest> file_digest(const std::filesystem::path& file, Links links)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
    FileDescriptor fd(::open(file.c_str(), flags));
    struct stat info { };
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
        size += static_cast<std::uint64_t>(got);
    }
    return FileDigest{stream.name(), size};
}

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
