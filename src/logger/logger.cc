#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace kelvane {

namespace detail {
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
        std::lock_guard lock(mutex_);
        if (file_)
            write_all(*file_, line);
    }

private:
    std::mutex mutex_;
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

std::string format_line(Level level, std::string_view message)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line(level_word(level));
    line.push_back(' ');
    line.reserve(line.size() + message.size());
    for (char c : message) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            line.push_back(kHex[byte >> 4]);
            line.push_back(kHex[byte & 0x0f]);
        } else {
            line.push_back(c);
        }
    }
    return line;
}

bool accepts(Level level, std::string_view target)
{
    return level <= Level::Info && target.starts_with(kOwnTargetPrefix);
}

bool install_logger(const std::filesystem::path& file)
{
    if (installed.load() != nullptr)
        return false;
    if (file.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
    }
    std::optional<int> fd;
    int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (opened >= 0)
        fd = opened;
    auto logger = std::make_unique<Logger>(fd);
    Logger* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, logger.get())) {
        if (fd)
            ::close(*fd);
        return false;
    }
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
