# Listing a 1,000-object collection on a local Radicale, against the bare REPORT.
if(TARGET pellory_test_support)
  pellory_bench(list_bench SOURCES list_bench.cpp DEPS pellory_remote pellory_test_support CURL::libcurl)
else()
  message(STATUS "list_bench needs the test support library: configure with PELLORY_BUILD_TESTS=ON")
endif()
