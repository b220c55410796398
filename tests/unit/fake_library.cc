// A library under the name of one the program opens at run time (libcurl.so.4, libcrypto.so.3)
// without any of its functions, first on the library path of net_without_curl and
// store_without_crypto: what the program meets when the library it opens is not the one it needs.
extern "C" int kelvane_not_the_library();

extern "C" int kelvane_not_the_library()
{
    return 0;
}
