# The pellory program run as a subprocess against a real Radicale on loopback.
pellory_test(cli_test SOURCES integration/cli_test.cpp
  DEPS pellory_base pellory_test_support nlohmann_json::nlohmann_json
  TIMEOUT 600)
add_dependencies(cli_test pellory)

# The same runs against DAViCal (a private PostgreSQL cluster and PHP's built-in server, started
# by the test; the first start in the run builds the database, about 20 s).
add_test(NAME cli_test_davical COMMAND $<TARGET_FILE:cli_test>)
set_tests_properties(cli_test_davical PROPERTIES
  ENVIRONMENT "PELLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELLORY_TEST_SERVER=davical"
  TIMEOUT 600)
