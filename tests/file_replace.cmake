# The task file's replacement: kept metadata, the refusals, editor saves raced against it.
pellory_test(file_replace_test SOURCES unit/file_replace_test.cpp
  DEPS pellory_base pellory_test_support)
