# Faults: sync runs behind a fault-injecting proxy, the command-line program killed part-way
# through its writes, and an audit that the CalDAV password ends up nowhere it should not.
# All against a real Radicale on loopback.

# The `pellory` program as a child process (output captured, killable).
add_library(pellory_test_cli STATIC support/cli_process.cpp)
target_include_directories(pellory_test_cli PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pellory_test_cli PUBLIC pellory_test_support)
target_compile_definitions(pellory_test_cli PRIVATE PELLORY_BINARY_DIR="${PROJECT_BINARY_DIR}")

pellory_test(fault_sync_test SOURCES integration/fault_sync_test.cpp
  DEPS pellory_engine pellory_test_support
  TIMEOUT 300)

pellory_test(crash_matrix_test SOURCES integration/crash_matrix_test.cpp
  DEPS pellory_engine pellory_test_support pellory_test_cli
       nlohmann_json::nlohmann_json
  TIMEOUT 1200 LABELS integration)
add_dependencies(crash_matrix_test pellory)

# The same program interrupted at random points of a long first sync: minutes, not seconds.
pellory_test(crash_random_test SOURCES integration/crash_matrix_test.cpp
  DEPS pellory_engine pellory_test_support pellory_test_cli
       nlohmann_json::nlohmann_json
  TIMEOUT 1200 LABELS integration slow)
target_compile_definitions(crash_random_test PRIVATE PELLORY_CRASH_RANDOM=1)
add_dependencies(crash_random_test pellory)

# The desktop sync service joins the audit when the desktop libraries are built.
set(_audit_deps pellory_test_support pellory_test_cli)
if(TARGET pellory_desktop)
  list(APPEND _audit_deps pellory_desktop)
endif()
# A private Secret Service for the keyring as a password source.
pellory_test(secrets_audit_test SOURCES integration/secrets_audit_test.cpp
  DEPS ${_audit_deps}
  WRAPPER bash ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh
  TIMEOUT 300)
target_compile_definitions(secrets_audit_test PRIVATE
  PELLORY_TEST_SERVICE_NAME="${PELLORY_SERVICE_NAME}")
add_dependencies(secrets_audit_test pellory)
if(TARGET pellory_desktop)
  target_compile_definitions(secrets_audit_test PRIVATE PELLORY_AUDIT_DESKTOP=1)
endif()
