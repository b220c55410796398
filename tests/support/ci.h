#pragma once
// What a test does when the machine lacks something it needs. On a developer's machine it is
// skipped with the reason; under CI (CI=true), whose machines must have everything the tests
// need, a skip would hide the test, so it fails with the same reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kelvane::testing {

[[nodiscard]] inline bool under_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

} // namespace kelvane::testing

// Ends the running test: skipped, or failed under CI. `reason` is anything a gtest message takes.
#define KELVANE_SKIP_OR_FAIL_UNDER_CI(reason)                                                                          \
    do {                                                                                                               \
        if (::kelvane::testing::under_ci())                                                                            \
            GTEST_FAIL() << "CI=true, and this test cannot run here: " << reason;                                      \
        else                                                                                                           \
            GTEST_SKIP() << reason;                                                                                    \
    } while (false)
