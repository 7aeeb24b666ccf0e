# Listing a 1,000-object collection on a local Radicale, against the bare REPORT. It starts
# Radicale through the tests' server harness, so it needs PELLORY_BUILD_TESTS=ON.
if(TARGET pellory_test_support)
  pellory_bench(list_bench SOURCES list_bench.cpp DEPS pellory_engine pellory_test_support CURL::libcurl)
else()
  message(STATUS "list_bench skipped: it needs the test support library (PELLORY_BUILD_TESTS=ON)")
endif()
