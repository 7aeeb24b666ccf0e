pellory_test(state_test SOURCES unit/state_test.cpp DEPS pellory_engine)
pellory_test(listing_cache_test SOURCES unit/listing_cache_test.cpp DEPS pellory_engine)
