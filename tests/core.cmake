pellory_test(core_test SOURCES unit/core_test.cpp DEPS pellory_engine)
