# `cmake --install` of this build into a staging folder: every file in its standard place, the
# installed program runs, the man page renders, the completions complete and systemd accepts
# the user unit. (scripts/test checks the Debian package the same way.)
if(PELLORY_BUILD_DESKTOP)
  set(_with_desktop 1)
else()
  set(_with_desktop 0)
endif()
add_test(NAME install_test
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/integration/install_test.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_INSTALL_PREFIX} ${_with_desktop} ${PROJECT_SOURCE_DIR})
set_tests_properties(install_test PROPERTIES TIMEOUT 120 LABELS integration)

# The manual page and the README describe every command, option, exit code, setting and
# environment variable the program has.
add_test(NAME man_options_test
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/integration/man_options_test.sh $<TARGET_FILE:pellory>
          ${PROJECT_BINARY_DIR}/dist/pellory.1 ${PROJECT_SOURCE_DIR}/examples/pellory.toml
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR})
set_tests_properties(man_options_test PROPERTIES TIMEOUT 300 LABELS unit)

# The generated completions, each in its own shell (a harness per shell).
add_test(NAME completion_test
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/integration/completion_test.sh
          ${PROJECT_BINARY_DIR}/dist/pellory.bash ${PROJECT_BINARY_DIR}/dist
          ${PROJECT_BINARY_DIR}/dist/pellory.fish ${PROJECT_SOURCE_DIR} $<TARGET_FILE:pellory>)
set_tests_properties(completion_test PROPERTIES TIMEOUT 300 LABELS integration)
