# Whole sync runs (first sync, no-change sync, the program's peak memory) on a local Radicale,
# against the same requests sent by a bare libcurl client.
if(TARGET pellory_test_support AND TARGET pellory)
  pellory_bench(sync_bench SOURCES sync_bench.cpp sync_bench_support.cpp
                DEPS pellory_engine pellory_test_support CURL::libcurl Threads::Threads)
  target_compile_definitions(sync_bench PRIVATE PELLORY_CLI="$<TARGET_FILE:pellory>")
  add_dependencies(sync_bench pellory)
else()
  message(STATUS "sync_bench needs the test support library: configure with PELLORY_BUILD_TESTS=ON")
endif()
