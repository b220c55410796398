# The Debian package, built by `cpack` in the build tree (or the `package` target): the program in
# <prefix>/games (section games), its resource directory <prefix>/lib/Kelvane with the seed and the
# install helper, the helper's polkit action, the desktop entry, the AppStream metainfo, the manual
# page, the copyright file and the changelog; the seed and the icons are installed by
# src/platform. Dependencies come from the binaries through dpkg-shlibdeps (package dpkg-dev).

install(TARGETS kelvane-desktop RUNTIME DESTINATION ${KELVANE_PACKAGE_BINDIR})
file(READ ${PROJECT_SOURCE_DIR}/config/kelvane.json package_config)
string(JSON package_name GET ${package_config} packageName)

# The install helper sits in the resource directory, where the program looks for it; pkexec finds
# the helper's own action by its path, so the prompt names the Kelvane update.
set(KELVANE_INSTALL_HELPER ${KELVANE_PACKAGE_PREFIX}/lib/Kelvane/kelvane-install-update)
install(TARGETS kelvane-install-update RUNTIME DESTINATION lib/Kelvane)
configure_file(${PROJECT_SOURCE_DIR}/packaging/org.kelvane.desktop.install-update.policy.in
  ${CMAKE_BINARY_DIR}/packaging/org.kelvane.desktop.install-update.policy @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/org.kelvane.desktop.install-update.policy
  DESTINATION share/polkit-1/actions)

# The changelog's newest entry is this release: its version is the project's, and its date is the
# release date of the metainfo and the date of the manual page.
set(package_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${package_changelog})
file(STRINGS ${package_changelog} changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^kelvane-desktop \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line is not an entry of kelvane-desktop: ${changelog_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the newest entry is ${CMAKE_MATCH_1}, the project ${PROJECT_VERSION}")
endif()
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .+>  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(release_day ${CMAKE_MATCH_1})
    set(release_year ${CMAKE_MATCH_3})
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND months ${CMAKE_MATCH_2} month_index)
    break()
  endif()
endforeach()
if(NOT DEFINED release_day OR month_index EQUAL -1)
  message(FATAL_ERROR "packaging/changelog: the newest entry has no trailer line with a date")
endif()
math(EXPR release_month "${month_index} + 1" OUTPUT_FORMAT DECIMAL)
if(release_month LESS 10)
  set(release_month 0${release_month})
endif()
set(KELVANE_RELEASE_DATE ${release_year}-${release_month}-${release_day})

# The desktop entry starts the installed program by its path: a game's directory is not on
# every PATH (root's, for one). The metainfo's release is dated by the changelog.
set(KELVANE_PROGRAM_PATH ${KELVANE_INSTALLED_PROGRAM})
string(JSON KELVANE_PRODUCT_NAME GET ${package_config} productName)
string(JSON KELVANE_IDENTIFIER GET ${package_config} identifier)
string(JSON KELVANE_DESCRIPTION GET ${package_config} description)
set(KELVANE_VERSION ${PROJECT_VERSION})
set(KELVANE_PACKAGE_NAME ${package_name})
configure_file(${PROJECT_SOURCE_DIR}/packaging/org.kelvane.desktop.desktop.in
  ${CMAKE_BINARY_DIR}/packaging/${KELVANE_IDENTIFIER}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/org.kelvane.desktop.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${KELVANE_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KELVANE_IDENTIFIER}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KELVANE_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo)

# Debian's documents of the package: the copyright file as it is, the changelog and the manual page
# compressed without a name or time stamp, so the package is the same for the same sources.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(package_doc_dir ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kelvane-desktop.6.in ${package_doc_dir}/kelvane-desktop.6 @ONLY)
configure_file(${package_changelog} ${package_doc_dir}/changelog COPYONLY)
foreach(document kelvane-desktop.6 changelog)
  add_custom_command(OUTPUT ${package_doc_dir}/${document}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${document}
    DEPENDS ${package_doc_dir}/${document}
    WORKING_DIRECTORY ${package_doc_dir} VERBATIM)
endforeach()
add_custom_target(package_documents ALL
  DEPENDS ${package_doc_dir}/kelvane-desktop.6.gz ${package_doc_dir}/changelog.gz)
install(FILES ${package_doc_dir}/kelvane-desktop.6.gz DESTINATION share/man/man6)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_doc_dir}/changelog.gz
  DESTINATION share/doc/kelvane-desktop)

set(KELVANE_PACKAGE_MAINTAINER "Kelvane desktop developers <desktop@kelvane.invalid>" CACHE STRING
  "Maintainer field of the Debian package")

# A package goes to players, so its game server must be https; a development package (the dev
# preset's, which the update tests install) must say that it is one. Checked by cpack, when the
# package is made, so that a development tree of another origin still configures and builds.
option(KELVANE_DEVELOPMENT_PACKAGE "Allow a package whose game server origin is not https (development only)" OFF)
set(CPACK_KELVANE_SERVER_ORIGIN ${KELVANE_SERVER_ORIGIN})
set(CPACK_KELVANE_DEVELOPMENT_PACKAGE ${KELVANE_DEVELOPMENT_PACKAGE})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/KelvanePackageOrigin.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvane)
# Debian's synopsis is at most 80 characters with the field name, and each line of the long
# description at most 80: cpack writes the lines as they are given.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Kelvane game, playable from a local cache")
set(CPACK_PACKAGE_DESCRIPTION "The game opens in a window of its own, keeps its files on disk between runs
and stays playable from the cache when the game server cannot be reached.
It updates itself from a signed feed. Players can check and repair the game's
files, see what the cache holds and remove what the game no longer needs.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KELVANE_PACKAGE_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web process runs in bubblewrap, with its D-Bus traffic filtered by xdg-dbus-proxy; WebKitGTK
# pulls both in on Debian 12, but the sandboxed web process does not start without them. dpkg-shlibdeps
# adds the libraries to these; not libcurl and libcrypto (libssl3), which the program opens at run
# time (dlopen), so they are named here too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy, libcurl4, libssl3")
# Installing an update as an ordinary user starts the install helper through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
include(CPack)
