# The debounced source watcher over real inotify, with real files in temporary directories.
pellory_test(watcher_test SOURCES unit/watcher_test.cpp
  DEPS pellory_engine pellory_test_support TIMEOUT 120)
