# File configuration: the TOML loader and the local checks.
pellory_test(config_test SOURCES unit/config_test.cpp DEPS pellory_engine pellory_test_support)
