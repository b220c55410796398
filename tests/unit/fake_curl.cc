// A library named libcurl.so.4 without any of curl's functions, first on the library path of
// net_without_curl: what the program meets when the library it opens is not the one it needs.
extern "C" int kelvane_not_curl();

extern "C" int kelvane_not_curl()
{
    return 0;
}
