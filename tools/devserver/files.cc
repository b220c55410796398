/*
 * Maps a request target to a file on disk and reads it. The target loses its query, is
 * percent-decoded once and is refused if it has a ".." segment; the rest is joined to the root and
 * resolved through symbolic links, and the resolved path must still lie under the root. Failed
 * lookups come back as alternatives of the result type, and reading is a separate step that can
 * fail even after a successful lookup.
 */
#include "devserver/files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace kelvane::devserver {

namespace fs = std::filesystem;

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Compares whole segments, so "/a..b" passes and "/a/.." does not.
bool has_dot_dot_segment(std::string_view path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Compares path components rather than characters: "/srv/www2" is not inside "/srv/www", although
// the text begins alike. The root itself counts as inside.
bool is_inside(const fs::path& root, const fs::path& file)
{
    auto [root_end, file_end] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    return root_end == root.end();
}

// The canonical regular file for `candidate`, following links; a directory gives its index.html.
FileLookup regular_file(const fs::path& root, const fs::path& candidate)
{
    std::error_code error;
    auto real = fs::canonical(candidate, error);
    if (error)
        return NotFound{};
    // The check needs the resolved path, since a link's own place under the root says nothing
    // about its target.
    if (!is_inside(root, real))
        return OutsideRoot{};
    auto status = fs::status(real, error);
    if (fs::is_directory(status)) {
        // The index.html may itself be a link, so it is resolved and compared with the root again.
        real = fs::canonical(real / "index.html", error);
        if (error)
            return NotFound{};
        if (!is_inside(root, real))
            return OutsideRoot{};
        status = fs::status(real, error);
    }
    if (error || !fs::is_regular_file(status))
        return NotFound{};
    return real;
}

} // namespace

std::optional<std::string> percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (decoded.find('\0') != std::string::npos)
        return std::nullopt;
    return decoded;
}

std::string_view path_of(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

std::string_view content_type_for(const fs::path& file)
{
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".wasm", "application/wasm"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".wav", "audio/wav"},
        {".m4a", "audio/mp4"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
    };
    std::string extension = file.extension().string();
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
    // Lowering first lets "A.PNG" find ".png".
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto [suffix, type] : kTypes)
        if (extension == suffix)
            return type;
    return "application/octet-stream";
}

FileLookup find_file(const fs::path& root, std::string_view target)
{
    // Decoding precedes the segment check so that "%2e%2e" is seen as "..". It happens once:
    // "%252e" stays the literal text "%2e".
    auto decoded = percent_decode(path_of(target));
    if (!decoded || decoded->empty() || decoded->front() != '/' || has_dot_dot_segment(*decoded))
        return BadPath{};
    if (root.empty())
        return NotFound{};
    std::string_view relative = *decoded;
    // Joining an absolute path would discard the root, so leading slashes go first. For "/"
    // nothing is left, and the root's own index.html is looked up.
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return regular_file(root, root / fs::path(relative));
}

std::optional<std::string> read_whole_file(const fs::path& file)
{
    // Sized from the file and read in one call: copying through stream iterators cost more CPU
    // than the rest of serving a large asset.
    std::ifstream stream(file, std::ios::binary | std::ios::ate);
    if (!stream)
        return std::nullopt;
    // The stream was opened at its end, so the position is the file's size; tellg gives -1 on
    // failure, which must not reach the unsigned cast.
    auto end = stream.tellg();
    if (end < 0)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(end), '\0');
    stream.seekg(0);
    // A file that shrank since it was measured gives a short read and nullopt, not a padded
    // buffer; an empty file reads zero bytes and succeeds.
    if (!stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return std::nullopt;
    return bytes;
}

} // namespace kelvane::devserver
