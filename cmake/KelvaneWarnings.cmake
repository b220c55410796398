# Warnings are errors in the project's own code only; library headers come in as system headers.
function(kelvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wimplicit-fallthrough -Wmissing-declarations -Wsuggest-override -Wnon-virtual-dtor
    -Wshadow=local)
endfunction()
