pellory_test(state_test SOURCES unit/state_test.cpp DEPS pellory_engine)
pellory_test(listing_cache_test SOURCES unit/listing_cache_test.cpp DEPS pellory_engine)
# State files as users live with them (several task files and collections, a moved server, a
# lost state restored or rebuilt), with the `pellory` program against a real Radicale.
pellory_test(state_lifecycle_test SOURCES integration/state_lifecycle_test.cpp
  DEPS pellory_engine pellory_test_support pellory_test_cli nlohmann_json::nlohmann_json
  TIMEOUT 600)
add_dependencies(state_lifecycle_test pellory)
