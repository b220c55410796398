# Warnings are errors in the project's own code only; library headers come in as system headers.
function(kelvane_warnings target)
  # The fuzz build (clang) is there to find faults at run time; GCC's set below is the one enforced.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    return()
  endif()
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wimplicit-fallthrough -Wmissing-declarations -Wsuggest-override -Wnon-virtual-dtor
    -Wshadow=local
    # GCC 12 reports false -Wrestrict errors inside std::string at -O2 (GCC bug 105329).
    -Wno-restrict)
endfunction()

# Debian's hardening for the code the install helper runs as root; the sanitizer and fuzz builds
# bring their own instrumentation.
function(kelvane_hardening target)
  if(KELVANE_SANITIZE OR KELVANE_FUZZ)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fstack-protector-strong -fstack-clash-protection -fcf-protection
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
endfunction()
