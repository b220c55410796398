/*
 * Produces the script text by copying the compiled-in template piece by piece, with "false" in
 * place of each debug placeholder.
 */
#include "lib/page_script.h"

#include "page_script_js.h"

namespace kelvane {

namespace {
constexpr std::string_view kDebugPlaceholder = "__KELVANE_DEBUG__";
}

std::string_view page_script_template()
{
    return kPageScriptTemplate;
}

std::string page_script()
{
    std::string script;
    std::string_view rest = kPageScriptTemplate;
    for (auto at = rest.find(kDebugPlaceholder); at != std::string_view::npos; at = rest.find(kDebugPlaceholder)) {
        script.append(rest.substr(0, at));
        script.append("false");
        // The search resumes behind the placeholder, so inserted text is not scanned again.
        rest.remove_prefix(at + kDebugPlaceholder.size());
    }
    script.append(rest);
    return script;
}

} // namespace kelvane
