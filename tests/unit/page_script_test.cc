#include "lib/page_script.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(PageScript, EveryDebugPlaceholderBecomesFalse)
{
    const std::string_view original = page_script_template();
    ASSERT_NE(original.find("__KELVANE_DEBUG__"), std::string_view::npos);

    const std::string script = page_script();
    EXPECT_EQ(script.find("__KELVANE_DEBUG__"), std::string::npos);
    // Nothing but the placeholders changed.
    std::string expected(original);
    for (auto at = expected.find("__KELVANE_DEBUG__"); at != std::string::npos; at = expected.find("__KELVANE_DEBUG__"))
        expected.replace(at, std::string_view("__KELVANE_DEBUG__").size(), "false");
    EXPECT_EQ(script, expected);
}

} // namespace
} // namespace kelvane
