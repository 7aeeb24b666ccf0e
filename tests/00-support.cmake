# Shared test support: real CalDAV servers on loopback, temporary directories.
add_library(pellory_test_support STATIC support/dav_server.cpp support/davical_server.cpp
  support/cyrus_server.cpp support/sabre_server.cpp support/sogo_server.cpp
  support/postgres.cpp support/process.cpp support/fault_proxy.cpp support/h2_front.cpp)
target_include_directories(pellory_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pellory_test_support PUBLIC CURL::libcurl)
pellory_test(dav_server_selftest SOURCES unit/dav_server_selftest.cpp DEPS pellory_test_support
  LABELS integration)
