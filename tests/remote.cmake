# The CalDAV client and the CalDAV task store: a scripted loopback HTTP server for faults, real
# Radicale and Xandikos for everything a real server does.
add_library(pellory_scripted_http STATIC support/scripted_http_server.cpp)
target_include_directories(pellory_scripted_http PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pellory_scripted_http PUBLIC OpenSSL::Crypto Threads::Threads)

pellory_test(caldav_client_test
  SOURCES unit/caldav_client_test.cpp
  DEPS pellory_caldav pellory_scripted_http
  TIMEOUT 120)

pellory_test(remote_store_test
  SOURCES integration/remote_store_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_scripted_http
  TIMEOUT 120)

pellory_test(remote_servers_test
  SOURCES integration/remote_servers_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_test_support
  TIMEOUT 600)

pellory_test(incremental_listing_test
  SOURCES integration/incremental_listing_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_test_support pellory_test_fakes
  TIMEOUT 900
  LABELS slow)
