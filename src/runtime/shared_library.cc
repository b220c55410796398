/*
 * Wraps dlopen and dlsym; functions are bound while opening, so an unresolved one fails there with
 * dlerror's text, not when called.
 */
#include "runtime/shared_library.h"

#include <dlfcn.h>

namespace kelvane {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname)
{
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return std::unexpected(std::string(::dlerror()));
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const
{
    return ::dlsym(handle_, name);
}

} // namespace kelvane
