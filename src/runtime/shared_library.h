#pragma once
// A system library opened at run time instead of by the dynamic loader at process start, for the
// ones a start need not wait for. Its symbols stay local to it, out of the lookups of everything
// loaded later. Never closed: other threads may still be inside it at exit. Safe from any thread.

#include <expected>
#include <string>

namespace kelvane {

class SharedLibrary {
public:
    // The loader's words when `soname` cannot be opened.
    [[nodiscard]] static std::expected<SharedLibrary, std::string> open(const char* soname);

    // Points `function` at the library's `name`; false when it has none.
    template <class Function> bool take(const char* name, Function& function) const
    {
        function = reinterpret_cast<Function>(symbol(name));
        return function != nullptr;
    }

private:
    explicit SharedLibrary(void* handle)
        : handle_(handle)
    {
    }
    [[nodiscard]] void* symbol(const char* name) const;

    void* handle_;
};

} // namespace kelvane
