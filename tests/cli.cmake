# The pellory program run as a subprocess against a real Radicale on loopback.
pellory_test(cli_test SOURCES integration/cli_test.cpp
  DEPS pellory_core pellory_test_support nlohmann_json::nlohmann_json
  TIMEOUT 600)
add_dependencies(cli_test pellory)
