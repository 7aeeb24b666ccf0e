# What a URL on a CalDAV server is and which task collections it leads to, the collection check
# on connect, and the first start (`pellory init`, where the configuration file is looked for),
# against real Radicale, Xandikos and DAViCal on loopback.
pellory_test(discovery_test
  SOURCES integration/discovery_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_test_support pellory_test_cli pellory_scripted_http
       nlohmann_json::nlohmann_json
  TIMEOUT 900)
add_dependencies(discovery_test pellory)
