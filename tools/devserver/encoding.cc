/*
 * Decides whether a client accepts a content encoding and produces the compressed bytes.
 * accepts_encoding reads the request header, compress picks gzip or brotli by name, and
 * CompressionCache keeps results per file and encoding so that an unchanged file is not compressed
 * again. Failure is reported as nullopt throughout, never as partial output.
 */
#include "devserver/encoding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kelvane::devserver {

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The q-value of one Accept-Encoding element; 1 when it has none.
double quality(std::string_view parameters)
{
    while (!parameters.empty()) {
        auto semicolon = parameters.find(';');
        auto parameter = trim(parameters.substr(0, semicolon));
        // The first q parameter decides. A bare "q=" is too short to match and leaves the default
        // of 1, while text that is not a number makes strtod return 0, which counts as a refusal.
        if (parameter.size() > 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=')
            return std::strtod(std::string(parameter.substr(2)).c_str(), nullptr);
        parameters = semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
    }
    return 1.0;
}

std::optional<std::string> gzip(std::string_view bytes)
{
    z_stream stream{};
    // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound needs the initialised stream and gives room for the whole result, so a single
    // deflate call with Z_FINISH can complete. Anything but Z_STREAM_END afterwards means the
    // output is incomplete and is dropped.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return std::nullopt;
    return out;
}

std::optional<std::string> brotli(std::string_view bytes)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    // Holds the buffer's capacity going in and the compressed length coming out, hence the resize
    // below. An empty buffer means brotli could give no bound for this input size.
    std::size_t size = out.size();
    // Quality 6 keeps large files quick to encode; the result is still a valid brotli stream.
    if (out.empty()
        || !BrotliEncoderCompress(6, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
            reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

} // namespace

bool is_supported_encoding(std::string_view encoding)
{
    return encoding == "gzip" || encoding == "br";
}

// An element naming the encoding beats the wildcard wherever it stands: "gzip;q=0, *" refuses gzip
// but accepts br. If a name is repeated the last one counts, and an empty header accepts nothing.
bool accepts_encoding(std::string_view accept_encoding, std::string_view encoding)
{
    std::optional<double> named, wildcard;
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        auto element = accept_encoding.substr(0, comma);
        auto semicolon = element.find(';');
        auto token = trim(element.substr(0, semicolon));
        auto q = quality(semicolon == std::string_view::npos ? std::string_view{} : element.substr(semicolon + 1));
        if (equals_ignoring_case(token, encoding))
            named = q;
        else if (token == "*")
            wildcard = q;
        accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    }
    if (named)
        return *named > 0;
    return wildcard && *wildcard > 0;
}

std::optional<std::string> compress(std::string_view bytes, std::string_view encoding)
{
    if (encoding == "gzip")
        return gzip(bytes);
    if (encoding == "br")
        return brotli(bytes);
    return std::nullopt;
}

// The bytes must be the current contents of the file, because only their size and the file's
// modification time are compared to tell whether an entry is still good.
std::optional<std::string> CompressionCache::get(
    const std::filesystem::path& file, std::string_view bytes, std::string_view encoding)
{
    std::error_code error;
    auto modified = std::filesystem::last_write_time(file, error);
    // Without a modification time a stale entry could not be recognised, so the result is computed
    // and not stored.
    if (error)
        return compress(bytes, encoding);
    auto key = std::make_tuple(file.string(), std::string(encoding));
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found != entries_.end() && found->second.size == bytes.size() && found->second.modified == modified)
            return found->second.compressed;
    }
    // Compression runs outside the lock so that a large file does not hold up other lookups. Two
    // threads may therefore compress the same file at once, and the later one simply replaces the
    // entry. Failures are not stored, so the next call tries again.
    auto compressed = compress(bytes, encoding);
    if (compressed) {
        std::lock_guard lock(mutex_);
        entries_[key] = Entry{bytes.size(), modified, *compressed};
    }
    return compressed;
}

} // namespace kelvane::devserver
