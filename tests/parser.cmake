pellory_test(parser_test SOURCES unit/parser_test.cpp DEPS pellory_engine)
