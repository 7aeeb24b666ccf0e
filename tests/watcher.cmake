# The debounced source watcher and the watch of one task file over real inotify, with real files in temporary directories.
pellory_test(watcher_test SOURCES unit/watcher_test.cpp
  DEPS pellory_engine pellory_test_support TIMEOUT 120)
