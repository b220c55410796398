/*
 * Each capture remembers how long the shared log file was when it was made and later reads only
 * what follows.
 */
#include "support/log_capture.h"

#include "logger/logger.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace kelvane::testing {

namespace {

const std::filesystem::path& log_file()
{
    // Runs once per process, on first use, so all captures share one logger. The process id keeps
    // test programs running side by side out of each other's file.
    static const std::filesystem::path file = [] {
        auto path
            = std::filesystem::temp_directory_path() / ("kelvane-test-log-" + std::to_string(::getpid()) + ".log");
        install_logger(path);
        return path;
    }();
    return file;
}

std::string log_text()
{
    std::error_code missing;
    if (!std::filesystem::exists(log_file(), missing))
        return {};
    return read_file(log_file());
}

} // namespace

LogCapture::LogCapture()
    : start_(log_text().size())
{
}

std::vector<std::string> LogCapture::lines() const
{
    // Relies on the log only growing: substr throws if the file has become shorter than the
    // remembered start.
    std::istringstream in(log_text().substr(start_));
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

std::vector<std::string> LogCapture::lines_starting(const std::string& prefix) const
{
    std::vector<std::string> result;
    for (auto& line : lines())
        if (line.starts_with(prefix))
            result.push_back(line);
    return result;
}

} // namespace kelvane::testing
