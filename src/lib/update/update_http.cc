/*
 * Performs one blocking GET through libcurl's function table and returns the final status with the
 * body. Each call sets up its own easy handle, and on_body gathers the body in a Download owned by
 * that call. The size limit is applied by libcurl and again by on_body.
 */
#include "lib/update/update_http.h"

#include "net/curl_library.h"

#include <fmt/format.h>

#include <memory>

namespace kelvane {

namespace {

constexpr long kMaxRedirects = 5;

struct Download {
    Bytes body;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

// Returning a count other than the one received makes libcurl abort the transfer; `too_large`
// records why. With a limit of 10 and 8 bytes held, a chunk of 2 is kept, while a chunk of 3 is
// dropped whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* download = static_cast<Download*>(user);
    const std::size_t bytes = size * count;
    if (download->body.size() + bytes > download->max_bytes) {
        download->too_large = true;
        return 0;
    }
    download->body.append(data, bytes);
    return bytes;
}

// Truncates: a duration under one millisecond becomes 0, which libcurl reads as no total timeout.
long to_millis(Clock::duration duration)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

} // namespace

std::expected<HttpReply, std::string> http_get(const std::string& url, const HttpGetOptions& options)
{
    const CurlLibrary* curl = curl_library();
    if (!curl)
        return std::unexpected(fmt::format("the HTTP library could not be loaded: {}", curl_library_error()));
    std::unique_ptr<CURL, decltype(curl->easy_cleanup)> easy(curl->easy_init(), curl->easy_cleanup);
    if (!easy)
        return std::unexpected(std::string("the HTTP client cannot be set up"));
    Download download;
    download.max_bytes = options.max_bytes;
    char error[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl->easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl->easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which would not suit a call made from
    // worker threads.
    curl->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // From an https address a redirect may not fall back to plain text.
    curl->easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
    curl->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl->easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl->easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl->easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, to_millis(options.connect_timeout));
    curl->easy_setopt(handle, CURLOPT_TIMEOUT_MS, to_millis(options.total_timeout));
    curl->easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl->easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count()));
    // Lets libcurl refuse a response whose announced length is too big; on_body covers one that
    // announces no length or grows when decoded.
    curl->easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl->easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl->easy_setopt(handle, CURLOPT_WRITEDATA, &download);

    const CURLcode code = curl->easy_perform(handle);
    // Tested before the general error, since an abort from on_body reaches here as a mere write
    // error.
    if (download.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("the response is larger than {} bytes", options.max_bytes));
    if (code != CURLE_OK)
        return std::unexpected(std::string(error[0] ? error : curl->easy_strerror(code)));
    HttpReply reply;
    curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(download.body);
    return reply;
}

} // namespace kelvane
