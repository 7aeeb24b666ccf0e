pellory_test(parser_test SOURCES unit/parser_test.cpp DEPS pellory_engine)
pellory_test(markers_test SOURCES unit/markers_test.cpp DEPS pellory_engine)
