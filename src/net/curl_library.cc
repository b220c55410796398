/*
 * Loads libcurl at run time, fills a table with its functions and runs curl's global
 * initialisation. The result, table or error text, is kept in one function-local static that both
 * public functions read, so whichever is called first does the loading, and a failure is not tried
 * again.
 */
#include "net/curl_library.h"

#include "runtime/shared_library.h"

#include <optional>

namespace kelvane {

namespace {

// The soname the program is built against: its ABI is the one curl.h describes.
constexpr const char* kSoname = "libcurl.so.4";

struct Opened {
    std::optional<CurlLibrary> library;
    std::string error;
};

Opened open_library()
{
    auto opened = SharedLibrary::open(kSoname);
    if (!opened)
        return {std::nullopt, opened.error()};
    bool complete = true;
    // The lookup stands left of && so that it runs for every name; `complete` stays false once one
    // has failed.
    auto take = [&](const char* name, auto& function) { complete = opened->take(name, function) && complete; };
    decltype(&::curl_global_init) global_init = nullptr;
    CurlLibrary lib{};
    take("curl_global_init", global_init);
    take("curl_easy_init", lib.easy_init);
    take("curl_easy_cleanup", lib.easy_cleanup);
    take("curl_easy_setopt", lib.easy_setopt);
    take("curl_easy_getinfo", lib.easy_getinfo);
    take("curl_easy_pause", lib.easy_pause);
    take("curl_easy_perform", lib.easy_perform);
    take("curl_easy_strerror", lib.easy_strerror);
    take("curl_multi_init", lib.multi_init);
    take("curl_multi_cleanup", lib.multi_cleanup);
    take("curl_multi_setopt", lib.multi_setopt);
    take("curl_multi_add_handle", lib.multi_add_handle);
    take("curl_multi_remove_handle", lib.multi_remove_handle);
    take("curl_multi_perform", lib.multi_perform);
    take("curl_multi_poll", lib.multi_poll);
    take("curl_multi_wakeup", lib.multi_wakeup);
    take("curl_multi_info_read", lib.multi_info_read);
    take("curl_slist_append", lib.slist_append);
    take("curl_slist_free_all", lib.slist_free_all);
    if (!complete)
        return {std::nullopt, std::string(kSoname) + " lacks a function the program uses"};
    // Reached only with a full table, as the failure branch calls easy_strerror through it.
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return {std::nullopt, lib.easy_strerror(code)};
    return {lib, {}};
}

const Opened& opened()
{
    // The first call initialises it; threads arriving meanwhile wait for that and then read the
    // same result.
    static const Opened once = open_library();
    return once;
}

} // namespace

const CurlLibrary* curl_library()
{
    const auto& library = opened().library;
    return library ? &*library : nullptr;
}

std::string curl_library_error()
{
    return opened().error;
}

} // namespace kelvane
