/*
 * Checks that page_script() is page_script_template() with the debug placeholder turned into false
 * and nothing else altered.
 */
#include "lib/page_script.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(PageScript, EveryDebugPlaceholderBecomesFalse)
{
    const std::string_view placeholder = "__KELVANE_DEBUG__";
    const std::string_view original = page_script_template();
    ASSERT_NE(original.find("  var debug = __KELVANE_DEBUG__;\n"), std::string_view::npos);

    const std::string script = page_script();
    EXPECT_NE(script.find("  var debug = false;\n"), std::string::npos);
    EXPECT_EQ(script.find(placeholder), std::string::npos);

    // Nothing else changed: walking both side by side, each placeholder stands against "false"
    // and every other byte against itself.
    std::size_t at = 0;
    std::size_t in_script = 0;
    std::size_t replaced = 0;
    // The offsets drift apart by 12 at each placeholder, since its 17 bytes become the 5 of
    // "false".
    while (at < original.size() && in_script < script.size()) {
        if (original.substr(at, placeholder.size()) == placeholder) {
            ASSERT_EQ(std::string_view(script).substr(in_script, 5), "false") << "at byte " << at;
            at += placeholder.size();
            in_script += 5;
            ++replaced;
        } else {
            ASSERT_EQ(original[at], script[in_script]) << "at byte " << at;
            ++at;
            ++in_script;
        }
    }
    // The loop ends with the shorter text, so a script that is cut short or has something appended
    // shows up only in these two checks.
    EXPECT_EQ(at, original.size());
    EXPECT_EQ(in_script, script.size());
    EXPECT_GE(replaced, 1u);
}

} // namespace
} // namespace kelvane
