#pragma once
// libcurl, opened when the first transfer needs it instead of by the dynamic loader at process
// start: the library and the fifteen it brings take about 7 ms to load, which the window's start
// then does not wait for. Opened and initialised once per process, from whichever thread asks
// first; never closed, as other threads may still be inside curl at exit. Safe from any thread.
// Shared by the game's HTTP client and the self-update's.

#include <curl/curl.h>

#include <string>

namespace kelvane {

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, ready to use; null when it cannot be opened or initialised, and then for good.
[[nodiscard]] const CurlLibrary* curl_library();

// Why curl_library() is null: the loader's or curl's words. Empty while it is not.
[[nodiscard]] std::string curl_library_error();

} // namespace kelvane
