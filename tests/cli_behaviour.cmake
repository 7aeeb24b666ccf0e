# The pellory program when things go wrong: conflicts explained, output that cannot be written,
# watch under a failing server and a replaced directory. Against a real Radicale on loopback.
pellory_test(cli_behaviour_test SOURCES integration/cli_behaviour_test.cpp
  DEPS pellory_engine pellory_test_support pellory_test_cli nlohmann_json::nlohmann_json
  TIMEOUT 600)
add_dependencies(cli_behaviour_test pellory)
