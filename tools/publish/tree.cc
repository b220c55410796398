/*
 * Lists the regular files below a directory as sorted relative paths, and refuses the whole tree
 * at the first entry that does not qualify. scan_tree resolves root and boundary once, then walks,
 * tests each name with is_clean_name and hands symbolic links to check_link, which uses is_within.
 * Those two public helpers work on text and path components alone and do not touch the disk.
 */
#include "publish/tree.h"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

namespace kelvane::publish {

namespace fs = std::filesystem;

namespace {

// `boundary` must already be canonical, since it is compared with a fully resolved target. `shown`
// serves only the messages.
std::expected<void, std::string> check_link(const fs::path& link, const std::string& shown, const fs::path& boundary)
{
    std::error_code error;
    fs::path target = fs::canonical(link, error);
    if (error)
        return std::unexpected(fmt::format("{}: symbolic link leads nowhere ({})", shown, error.message()));
    if (!is_within(target, boundary))
        return std::unexpected(
            fmt::format("{}: symbolic link leads outside {} (to {})", shown, boundary.string(), target.string()));
    if (!fs::is_regular_file(target, error))
        return std::unexpected(fmt::format("{}: symbolic link to something other than a regular file", shown));
    return {};
}

} // namespace

bool is_within(const fs::path& path, const fs::path& directory)
{
    // Compares whole components, so /a/bc is not within /a/b, while a directory is within itself.
    // Nothing is resolved here; pass resolved paths.
    auto [dir_end, path_at] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return dir_end == directory.end();
}

bool is_clean_name(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return false;
        // Lead bytes such as 0xc0 or 0xf5 still get a length here and are refused by the range
        // check further down.
        std::size_t length = byte < 0x80 ? 1
            : (byte >> 5) == 0x6         ? 2
            : (byte >> 4) == 0xe         ? 3
            : (byte >> 3) == 0x1e        ? 4
                                         : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // The shift leaves just the payload bits of the lead: 0x1f for length 2, 0x0f for 3, 0x07
        // for 4. So c3 a9 gives 3, then 0xe9.
        std::uint32_t code = length == 1 ? byte : byte & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

std::expected<std::vector<TreeFile>, std::string> scan_tree(const fs::path& root, const fs::path& boundary)
{
    std::error_code error;
    fs::path canonical_boundary = fs::canonical(boundary, error);
    if (error)
        return std::unexpected(fmt::format("{}: {}", boundary.string(), error.message()));
    fs::path canonical_root = fs::canonical(root, error);
    if (error || !fs::is_directory(canonical_root))
        return std::unexpected(fmt::format("{}: not a directory", root.string()));

    std::vector<TreeFile> files;
    // Links to directories are not followed; they reach check_link as entries and are refused
    // there.
    fs::recursive_directory_iterator it(canonical_root, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::string relative = entry.path().lexically_relative(canonical_root).generic_string();
        std::string shown = (root / relative).string();
        if (!is_clean_name(relative))
            return std::unexpected(fmt::format("{}: name is not clean UTF-8", shown));
        // Looks at the link itself; plain status would report the target, and check_link would
        // never run.
        fs::file_status status = entry.symlink_status(error);
        if (error)
            break;
        if (fs::is_directory(status))
            continue;
        if (fs::is_symlink(status)) {
            if (auto checked = check_link(entry.path(), shown, canonical_boundary); !checked)
                return std::unexpected(checked.error());
        } else if (!fs::is_regular_file(status)) {
            return std::unexpected(fmt::format("{}: not a regular file", shown));
        }
        files.push_back({std::move(relative), entry.path()});
    }
    // A failed step also ends the loop, so without this test a partly read tree would pass as
    // complete.
    if (error)
        return std::unexpected(fmt::format("{}: {}", root.string(), error.message()));
    // Directory order is unspecified; sorting gives the same list for the same tree.
    std::ranges::sort(files, {}, &TreeFile::path);
    return files;
}

} // namespace kelvane::publish
