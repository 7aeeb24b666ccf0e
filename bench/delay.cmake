# First syncs over a link with latency: the delay line (a TCP proxy holding bytes for a fixed
# time each way) in front of a local server, our sync beside vdirsyncer and a bare client.
add_executable(delay_line delay_line.cpp)
target_link_libraries(delay_line PRIVATE Threads::Threads)
if(TARGET pellory_test_support)
  pellory_bench(delay_bench SOURCES delay_bench.cpp sync_bench_support.cpp
                DEPS pellory_engine pellory_test_support CURL::libcurl Threads::Threads)
  add_dependencies(delay_bench delay_line)
else()
  message(STATUS "delay_bench needs the test support library: configure with PELLORY_BUILD_TESTS=ON")
endif()
