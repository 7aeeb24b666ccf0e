# What a URL on a CalDAV server is and which task collections it leads to, the collection check
# on connect, and the first start (`pellory init`, where the configuration file is looked for),
# against real Radicale, Xandikos, DAViCal, Cyrus, sabre/dav and SOGo on loopback.
pellory_test(discovery_test
  SOURCES integration/discovery_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_test_support pellory_test_cli pellory_scripted_http
       nlohmann_json::nlohmann_json
  ENV "GTEST_FILTER=-*/cyrus:*/sabre:*/sogo"
  TIMEOUT 900)
add_dependencies(discovery_test pellory)
target_compile_definitions(discovery_test PRIVATE
  PELLORY_EXAMPLES_DIR="${CMAKE_INSTALL_FULL_DOCDIR}/examples")
# The servers that take seconds to start, each its own ctest entry, so a failure names the
# server and its time shows on its own.
foreach(kind cyrus sabre sogo)
  add_test(NAME discovery_test_${kind} COMMAND $<TARGET_FILE:discovery_test>)
  set_tests_properties(discovery_test_${kind} PROPERTIES
    ENVIRONMENT "PELLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_FILTER=*/${kind}"
    TIMEOUT 600 LABELS integration)
endforeach()
