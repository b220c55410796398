#pragma once
// Reads what the program's log wrote during a test. The first capture in a process installs the
// logger to a file of its own; each capture sees the lines written after it was made.

#include <string>
#include <vector>

namespace kelvane::testing {

class LogCapture {
public:
    LogCapture();

    // Lines written since construction, without line ends.
    [[nodiscard]] std::vector<std::string> lines() const;
    // Lines that start with `prefix`.
    [[nodiscard]] std::vector<std::string> lines_starting(const std::string& prefix) const;

private:
    std::size_t start_;
};

} // namespace kelvane::testing
