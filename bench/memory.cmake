# Peak memory of reading hostile input: a listing read object by object, and task files with
# one huge line or many lines. Each case runs in a child process of its own, measured with
# getrusage (wait4). The listing is served by the tests' scripted HTTP server.
if(TARGET pellory_scripted_http)
  pellory_bench(memory_bench SOURCES memory_bench.cpp DEPS pellory_engine pellory_scripted_http)
else()
  message(STATUS "memory_bench skipped: it needs the test support library (PELLORY_BUILD_TESTS=ON)")
endif()
