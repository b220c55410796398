#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace kelvane {

namespace detail {
// Starts fully open; until installation lowers it, the target and level filter alone decides what
// is written.
std::atomic<Level> max_level{Level::Trace};
} // namespace detail

namespace {

constexpr std::string_view kOwnTargetPrefix = "kelvane_desktop";

// Writes all of `text` to `fd`, retrying short writes; errors lose the line.
void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            // A signal came before anything was written, so the same remainder is tried again.
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

class Logger {
public:
    explicit Logger(std::optional<int> file)
        : file_(file)
    {
    }

    void write(Level level, std::string_view target, std::string_view message)
    {
        if (!accepts(level, target))
            return;
        auto line = format_line(level, message);
        line.push_back('\n');
        write_all(STDERR_FILENO, line);
        // Guards the file alone. Held over the whole line, because a short write takes several
        // calls and another thread's text could land between them.
        std::lock_guard lock(mutex_);
        if (file_)
            write_all(*file_, line);
    }

private:
    std::mutex mutex_;
    // Empty when the file could not be opened; the sink then serves standard error only.
    std::optional<int> file_;
};

// Installed once and never removed: lines may come from any thread until the process ends.
std::atomic<Logger*> installed{nullptr};

} // namespace

std::string_view level_word(Level level)
{
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "TRACE";
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text` (0 if it is not one), and its
// code point.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs a non-empty `text`; format_line calls this only with at least one byte left.
    const auto lead = byte(0);
    std::size_t length = 0;
    // The range allowed for the second byte, narrowed below for some leads; later bytes take the
    // full 0x80 to 0xbf.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0f;
        // After 0xe0 a smaller second byte would be an overlong form; after 0xed a larger one
        // would be a surrogate.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07;
        // The same for four bytes: below 0x90 after 0xf0 is overlong, above 0x8f after 0xf4 lies
        // past U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
            return 0;
        // Each further byte adds six bits: e2 80 a8 goes from 0x2 to 0x80 to 0x2028, a line
        // separator that the caller escapes.
        code_point = (code_point << 6) | (next & 0x3f);
    }
    return length;
}

// Characters that a terminal or an editor takes as a line break or a control (C1), or that
// reorder the text shown around them (bidirectional marks, embeddings, overrides and isolates).
bool escaped_character(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || c == 0x2028 || c == 0x2029
        || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Appends `text` to `out` with what the log escapes escaped, the backslash too when `backslash`,
// one character or escape at a time while the next one fits in `limit` bytes; returns whether all
// of `text` went in.
bool append_escaped(std::string& out, std::string_view text, bool backslash, std::size_t limit)
{
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::string_view piece = text.substr(i, 1);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f || (backslash && byte == '\\'))
                piece = {escape, fmt::format_to(escape, "\\x{:02x}", byte)};
        } else {
            char32_t code_point = 0;
            length = utf8_sequence(text.substr(i), code_point);
            if (length == 0) {
                // Not UTF-8: a terminal might read the byte as a C1 control.
                length = 1;
                piece = {escape, fmt::format_to(escape, "\\x{:02x}", byte)};
            } else if (escaped_character(code_point)) {
                piece = {escape, fmt::format_to(escape, "\\u{:04x}", static_cast<std::uint32_t>(code_point))};
            } else {
                piece = text.substr(i, length);
            }
        }
        if (out.size() + piece.size() > limit)
            return false;
        out += piece;
        i += length;
    }
    return true;
}

} // namespace

std::string format_line(Level level, std::string_view message)
{
    std::string line(level_word(level));
    line.push_back(' ');
    line.reserve(line.size() + message.size());
    append_escaped(line, message, false, std::string::npos);
    return line;
}

std::string log_value(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(std::min(text.size(), limit));
    if (!append_escaped(out, text, true, limit))
        out += "…";
    return out;
}

bool accepts(Level level, std::string_view target)
{
    // Relies on the enum running from most to least severe.
    return level <= Level::Info && target.starts_with(kOwnTargetPrefix);
}

bool install_logger(const std::filesystem::path& file)
{
    // Checked before the open, whose O_TRUNC would empty the log already in use.
    if (installed.load() != nullptr)
        return false;
    if (file.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
    }
    std::optional<int> fd;
    // If creating the directory failed, this fails too and the sink goes without a file.
    int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (opened >= 0)
        fd = opened;
    auto logger = std::make_unique<Logger>(fd);
    Logger* expected = nullptr;
    // Decides between threads that both passed the first check; the loser closes its descriptor
    // and frees its sink.
    if (!installed.compare_exchange_strong(expected, logger.get())) {
        if (fd)
            ::close(*fd);
        return false;
    }
    // From here the atomic pointer alone refers to the sink, which must outlive this call.
    logger.release();
    detail::max_level.store(Level::Info);
    return true;
}

void log_record(Level level, std::string_view target, std::string_view message)
{
    if (auto* logger = installed.load()) {
        logger->write(level, target, message);
        return;
    }
    if (accepts(level, target)) {
        auto line = format_line(level, message);
        line.push_back('\n');
        write_all(STDERR_FILENO, line);
    }
}

} // namespace kelvane
