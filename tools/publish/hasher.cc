/*
 * Feeds content piece by piece into an OpenSSL SHA-256 context and turns the final hash into a
 * blob name. Finishing also restarts the context and the byte count, so a caller that wants the
 * size must read it first, as the file reader here does.
 */
#include "publish/hasher.h"

#include "runtime/files.h"
#include "store/store.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace kelvane::publish {

struct Hasher::State {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

Hasher::Hasher()
    : state_(std::make_unique<State>())
{
    EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
}

// Defined here, not in the header, because destroying or moving the state needs State to be
// complete.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes)
{
    EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
    size_ += bytes.size();
}

std::string Hasher::finish()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context.get(), hash.data(), &length);
    EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
    size_ = 0;
    return blob_name_of_sha256(hash.data());
}

std::optional<FileDigest> file_digest(const std::filesystem::path& file)
{
    // Without blocking: a FIFO in the file's place would otherwise wait for a writer.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info { };
    // Checks the opened descriptor, not the path, so the file found to be regular is the very one
    // read below.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    Hasher hasher;
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        auto got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    std::uint64_t size = hasher.size();
    return FileDigest{hasher.finish(), size};
}

} // namespace kelvane::publish
