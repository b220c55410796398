# Read by cpack before it makes the package (CPACK_PROJECT_CONFIG_FILE of cmake/KelvanePackage.cmake):
# a package whose game server origin is not https is refused unless the build is a development
# package (-DKELVANE_DEVELOPMENT_PACKAGE=ON, set by the dev preset).
if(NOT CPACK_KELVANE_SERVER_ORIGIN MATCHES "^https://" AND NOT CPACK_KELVANE_DEVELOPMENT_PACKAGE)
  message(FATAL_ERROR "kelvane-desktop: refusing to package a program whose game server origin is not https "
    "(${CPACK_KELVANE_SERVER_ORIGIN}); a development package needs -DKELVANE_DEVELOPMENT_PACKAGE=ON")
endif()
