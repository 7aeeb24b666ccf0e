pellory_test(state_test SOURCES unit/state_test.cpp DEPS pellory_engine)
