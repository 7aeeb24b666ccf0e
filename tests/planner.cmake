pellory_test(planner_test SOURCES unit/planner_test.cpp DEPS pellory_engine)
