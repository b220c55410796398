# Compiles a file of the source tree into a target as a generated header: text as a
# std::string_view (a raw string literal), anything else as an array of bytes.
#
#   kelvane_embed(<target> <input> <header name> <C++ name> TEXT|BYTES)
#
# The header lands in <binary dir>/generated/<target>/ and is found as "<header name>".
# Run as a script (cmake -P) this file does the conversion itself.

if(CMAKE_SCRIPT_MODE_FILE)
  if(EMBED_MODE STREQUAL "TEXT")
    file(READ ${EMBED_INPUT} content)
    string(FIND "${content}" ")kelvane_embed\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${EMBED_INPUT} contains the raw string delimiter")
    endif()
    file(WRITE ${EMBED_OUTPUT}.tmp
      "#pragma once\n// Generated from ${EMBED_INPUT}; do not edit.\n#include <string_view>\n"
      "inline constexpr std::string_view ${EMBED_NAME} = R\"kelvane_embed(${content})kelvane_embed\";\n")
  else()
    file(READ ${EMBED_INPUT} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    file(WRITE ${EMBED_OUTPUT}.tmp
      "#pragma once\n// Generated from ${EMBED_INPUT}; do not edit.\n#include <cstdint>\n"
      "inline constexpr std::uint8_t ${EMBED_NAME}[] = {\n${bytes}\n};\n")
  endif()
  file(COPY_FILE ${EMBED_OUTPUT}.tmp ${EMBED_OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${EMBED_OUTPUT}.tmp)
  return()
endif()

set(KELVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE} CACHE INTERNAL "The embedding script")

function(kelvane_embed target input header name mode)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  set(output ${dir}/${header})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -DEMBED_INPUT=${input} -DEMBED_OUTPUT=${output} -DEMBED_NAME=${name}
            -DEMBED_MODE=${mode} -P ${KELVANE_EMBED_SCRIPT}
    DEPENDS ${input} ${KELVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
