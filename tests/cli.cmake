# The pellory program run as a subprocess against a real Radicale on loopback.
pellory_test(cli_test SOURCES integration/cli_test.cpp
  DEPS pellory_base pellory_test_support nlohmann_json::nlohmann_json
  TIMEOUT 600
  LABELS integration)
add_dependencies(cli_test pellory)

# The same runs against each other server family (PELLORY_TEST_SERVER), one server per run,
# 18 to 30 s each in a Debug build. DAViCal builds its database on the first start (about 20 s,
# the run about a minute); SOGo needs a PostgreSQL cluster, memcached and sogod (about 10 s).
foreach(kind xandikos davical cyrus sabre sogo)
  add_test(NAME cli_test_${kind} COMMAND $<TARGET_FILE:cli_test>)
  set(labels integration)
  if(kind STREQUAL "davical" OR kind STREQUAL "sogo")
    list(APPEND labels slow)
  endif()
  set_tests_properties(cli_test_${kind} PROPERTIES
    ENVIRONMENT "PELLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELLORY_TEST_SERVER=${kind}"
    TIMEOUT 600 LABELS "${labels}")
endforeach()

# A new user's first session as the README writes it, against a Radicale that asks for a
# password: on a terminal with a private keyring, and with the credentials in a file.
pellory_test(first_session_test SOURCES integration/first_session_test.cpp
  DEPS pellory_test_support pellory_test_cli nlohmann_json::nlohmann_json
  WRAPPER bash ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh
  TIMEOUT 600)
add_dependencies(first_session_test pellory)
