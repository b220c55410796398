/*
 * Matches by recursion: each call settles the front of the pattern and hands the remainder of both
 * strings to itself, with wildcards trying each split they allow. Pattern and path must run out
 * together, so a match always covers the whole path.
 */
#include "publish/glob.h"

namespace kelvane::publish {

bool glob_match(std::string_view pattern, std::string_view path)
{
    if (pattern.empty())
        return path.empty();
    if (pattern.starts_with("**")) {
        std::string_view rest = pattern.substr(2);
        if (rest.starts_with('/')) {
            // "**/" stands for zero or more whole segments: try every segment start.
            rest.remove_prefix(1);
            for (std::size_t at = 0; at <= path.size(); ++at)
                if ((at == 0 || path[at - 1] == '/') && glob_match(rest, path.substr(at)))
                    return true;
            return false;
        }
        for (std::size_t at = 0; at <= path.size(); ++at)
            if (glob_match(rest, path.substr(at)))
                return true;
        return false;
    }
    if (pattern.front() == '*') {
        std::string_view rest = pattern.substr(1);
        for (std::size_t at = 0; at <= path.size(); ++at) {
            if (glob_match(rest, path.substr(at)))
                return true;
            if (at < path.size() && path[at] == '/')
                return false;
        }
        return false;
    }
    if (path.empty())
        return false;
    if (pattern.front() == '?' ? path.front() == '/' : pattern.front() != path.front())
        return false;
    return glob_match(pattern.substr(1), path.substr(1));
}

} // namespace kelvane::publish
