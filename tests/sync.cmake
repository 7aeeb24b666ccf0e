# The sync run: unit tests against an in-memory store, the state lock, and a crash test that
# kills a real sync process part-way.

# Test doubles other areas may reuse: MemoryStore, a RemoteStore that behaves like a server.
add_library(pellory_test_fakes STATIC fakes/memory_store.cpp)
target_include_directories(pellory_test_fakes PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pellory_test_fakes PUBLIC pellory_engine
                                                nlohmann_json::nlohmann_json)

# One run_sync per process, against a file-persisted MemoryStore.
add_executable(pellory_sync_runner fakes/sync_runner.cpp)
target_link_libraries(pellory_sync_runner PRIVATE pellory_test_fakes)

pellory_test(sync_test SOURCES unit/sync_test.cpp
  DEPS pellory_engine pellory_test_fakes Threads::Threads)
target_compile_definitions(sync_test PRIVATE
  PELLORY_SYNC_RUNNER="$<TARGET_FILE:pellory_sync_runner>")
add_dependencies(sync_test pellory_sync_runner)

pellory_test(sync_state_test SOURCES unit/sync_state_test.cpp
  DEPS pellory_engine pellory_test_fakes)

pellory_test(file_lock_test SOURCES unit/file_lock_test.cpp DEPS pellory_base)

pellory_test(sync_crash_test SOURCES integration/sync_crash_test.cpp
  DEPS pellory_test_fakes TIMEOUT 300)
target_compile_definitions(sync_crash_test PRIVATE
  PELLORY_SYNC_RUNNER="$<TARGET_FILE:pellory_sync_runner>")
add_dependencies(sync_crash_test pellory_sync_runner)
