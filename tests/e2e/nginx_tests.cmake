# The program against a root that kelvane-publish made in two steps, served by nginx with the
# README's configuration on the dev origin's port (in a network namespace of its own when run as
# root), and kelvane-publish --check against that server.
add_test(NAME e2e_desktop_nginx
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/nginx_desktop_test.sh $<TARGET_FILE:kelvane-desktop>
          $<TARGET_FILE:kelvane-devserver> $<TARGET_FILE:kelvane-publish> ${CMAKE_BINARY_DIR}/demo/game
          ${PROJECT_SOURCE_DIR}/README.md)
set_tests_properties(e2e_desktop_nginx PROPERTIES LABELS e2e TIMEOUT 320 RESOURCE_LOCK kelvane_dev_port)
