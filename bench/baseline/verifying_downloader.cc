// The least a verifying, durable downloader must do, as the baseline of sync_large_cold: libcurl's
// multi interface with 12 transfers at once, the SHA-256 of every body computed in the write
// callback, each body written to its file as it arrives, and one syncfs at the end, so that
// everything is on the disk when it exits. No retries, no throttle, no store.
//
//   verifying_downloader LIST
//
// LIST holds one transfer a line: "<url> <output path>". Exits 0 once every file is written and
// synced, printing "bytes=<n> digest=<xor of the first 8 bytes of every hash>" (the digest only
// keeps the hashing from being thought of as dead work); 1 on any failure.

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kParallel = 12;
// As the program's unthrottled transfers and the curl tool.
constexpr long kReceiveBuffer = 100 * 1024;

struct Transfer {
    std::string url;
    std::string output;
    int fd = -1;
    EVP_MD_CTX* hash = nullptr;
    bool failed = false;
};

std::uint64_t total_bytes = 0;
std::uint64_t digests = 0;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    EVP_DigestUpdate(transfer->hash, data, length);
    for (std::size_t done = 0; done < length;) {
        auto written = ::write(transfer->fd, data + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            transfer->failed = true;
            return 0;
        }
        done += static_cast<std::size_t>(written);
    }
    total_bytes += length;
    return length;
}

bool start(CURLM* multi, CURL* easy, Transfer& transfer)
{
    transfer.fd = ::open(transfer.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (transfer.fd < 0) {
        std::fprintf(stderr, "verifying_downloader: %s: %s\n", transfer.output.c_str(), std::strerror(errno));
        return false;
    }
    transfer.hash = EVP_MD_CTX_new();
    if (!transfer.hash || EVP_DigestInit_ex(transfer.hash, EVP_sha256(), nullptr) != 1)
        return false;
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    return curl_multi_add_handle(multi, easy) == CURLM_OK;
}

// Closes the file and keeps the hash; false if the transfer or its writes failed.
bool end(Transfer& transfer, CURLcode result)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(transfer.hash, hash, &length);
    EVP_MD_CTX_free(std::exchange(transfer.hash, nullptr));
    std::uint64_t first = 0;
    std::memcpy(&first, hash, sizeof first);
    digests ^= first;
    bool closed = ::close(std::exchange(transfer.fd, -1)) == 0;
    if (result != CURLE_OK || transfer.failed || !closed) {
        std::fprintf(stderr, "verifying_downloader: %s: %s\n", transfer.url.c_str(), curl_easy_strerror(result));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: verifying_downloader LIST\n");
        return 2;
    }
    std::vector<Transfer> transfers;
    {
        std::ifstream list(argv[1]);
        std::string url;
        std::string output;
        while (list >> url >> output)
            transfers.push_back({url, output});
    }
    if (transfers.empty())
        return 1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> handles;
    std::size_t next = 0;
    bool ok = true;
    for (int i = 0; i < kParallel && next < transfers.size(); ++i) {
        handles.push_back(curl_easy_init());
        ok = ok && start(multi, handles.back(), transfers[next++]);
    }
    int running = 1;
    while (ok && running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            ok = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
            curl_multi_remove_handle(multi, easy);
            ok = end(*transfer, result) && ok;
            // The handle is reused, and with it its connection.
            if (ok && next < transfers.size()) {
                ok = start(multi, easy, transfers[next++]);
                ++running;
            }
        }
        if (ok && running > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
            ok = false;
    }
    for (auto* easy : handles)
        curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    if (!ok || next < transfers.size())
        return 1;
    // Every file's bytes on the disk, with the one sync a batch needs.
    int any = ::open(transfers.front().output.c_str(), O_RDONLY | O_CLOEXEC);
    if (any < 0 || ::syncfs(any) != 0 || ::close(any) != 0) {
        std::perror("verifying_downloader: syncfs");
        return 1;
    }
    std::printf("bytes=%llu digest=%016llx\n", static_cast<unsigned long long>(total_bytes),
        static_cast<unsigned long long>(digests));
    return 0;
}
