# The Debian package, built by `cpack` in the build tree (or the `package` target): the program in
# <prefix>/bin, its resource directory <prefix>/lib/Kelvane with the seed and the install helper,
# the helper's polkit action, the desktop entry, the icons and the AppStream metainfo (the install
# rules of src/platform and below). Dependencies come from the binaries through dpkg-shlibdeps
# (package dpkg-dev).

# The install helper sits in the resource directory, where the program looks for it; pkexec finds
# the helper's own action by its path, so the prompt names the Kelvane update.
set(KELVANE_INSTALL_HELPER ${KELVANE_PACKAGE_PREFIX}/lib/Kelvane/kelvane-install-update)
install(TARGETS kelvane-install-update RUNTIME DESTINATION lib/Kelvane)
configure_file(${PROJECT_SOURCE_DIR}/packaging/org.kelvane.desktop.install-update.policy.in
  ${CMAKE_BINARY_DIR}/packaging/org.kelvane.desktop.install-update.policy @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/org.kelvane.desktop.install-update.policy
  DESTINATION share/polkit-1/actions)

file(READ ${PROJECT_SOURCE_DIR}/config/kelvane.json package_config)
string(JSON package_name GET ${package_config} packageName)
string(JSON package_description GET ${package_config} description)

set(KELVANE_PACKAGE_MAINTAINER "Kelvane desktop developers <desktop@kelvane.invalid>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${package_description}")
set(CPACK_PACKAGE_DESCRIPTION "The game opens in a window of its own, keeps its files on disk between runs and stays playable from the cache when the game server cannot be reached. It updates itself from a signed feed.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KELVANE_PACKAGE_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web process runs in bubblewrap, with its D-Bus traffic filtered by xdg-dbus-proxy; WebKitGTK
# pulls both in on Debian 12, but the sandboxed web process does not start without them. dpkg-shlibdeps
# adds the libraries to these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy")
# Installing an update as an ordinary user starts the install helper through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
include(CPack)
