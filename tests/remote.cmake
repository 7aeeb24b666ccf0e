# The CalDAV client and the CalDAV task store: a scripted loopback HTTP server for faults, real
# servers (Radicale, Xandikos, DAViCal, Cyrus, sabre/dav, SOGo) for everything a real server does.
add_library(pellory_scripted_http STATIC support/scripted_http_server.cpp)
target_include_directories(pellory_scripted_http PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pellory_scripted_http PUBLIC OpenSSL::Crypto Threads::Threads)

pellory_test(caldav_client_test
  SOURCES unit/caldav_client_test.cpp
  DEPS pellory_caldav pellory_scripted_http pellory_test_support ZLIB::ZLIB
  TIMEOUT 120)

pellory_test(caldav_url_test SOURCES unit/caldav_url_test.cpp DEPS pellory_caldav)

pellory_test(caldav_auth_test
  SOURCES unit/caldav_auth_test.cpp
  DEPS pellory_caldav pellory_scripted_http
  TIMEOUT 120)

pellory_test(remote_store_test
  SOURCES integration/remote_store_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_scripted_http
  TIMEOUT 120)

pellory_test(remote_store_writes_test
  SOURCES integration/remote_store_writes_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_scripted_http
  TIMEOUT 120)

# The store suite once per server family, each its own ctest entry (GTEST_FILTER picks the
# server's cases), so a failure names the server and each family's time shows on its own.
pellory_test(remote_servers_test
  SOURCES integration/remote_servers_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_cli_words pellory_test_support
  ENV "GTEST_FILTER=-*/cyrus:*/sabre:*/sogo:RealServerAuth.Cyrus*:RealServerAuth.Sabre*:RealServerAuth.Sogo*"
  TIMEOUT 600
  LABELS integration slow)
foreach(kind cyrus sabre sogo)
  add_test(NAME remote_servers_test_${kind} COMMAND $<TARGET_FILE:remote_servers_test>)
  # Cyrus and sabre/dav also run the authentication settings against their offers.
  string(SUBSTRING ${kind} 0 1 first)
  string(SUBSTRING ${kind} 1 -1 rest)
  string(TOUPPER ${first} first)
  set(filter "*/${kind}:RealServerAuth.${first}${rest}*")
  set_tests_properties(remote_servers_test_${kind} PROPERTIES
    ENVIRONMENT "PELLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_FILTER=${filter}"
    TIMEOUT 600 LABELS integration)
endforeach()

pellory_test(failure_report_test
  SOURCES integration/failure_report_test.cpp
  DEPS pellory_cli_words pellory_scripted_http pellory_test_support
  TIMEOUT 120)

pellory_test(incremental_listing_test
  SOURCES integration/incremental_listing_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_cli_words pellory_test_support pellory_test_fakes
  TIMEOUT 900
  LABELS slow)

# A first sync through an HTTP/2-over-TLS front (a private Apache httpd with mod_http2) before
# Radicale: h2 for every request, and the parallel writes as streams of one connection.
pellory_test(h2_writes_test
  SOURCES integration/h2_writes_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_test_support
  TIMEOUT 300)
