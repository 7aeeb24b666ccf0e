# The VTODO codec: read-back of every parsed task, foreign objects, cancelling, and an
# independent reader (Debian's python3-icalendar) over objects the codec wrote.
pellory_test(vtodo_test SOURCES unit/vtodo_test.cpp
  DEPS pellory_engine Threads::Threads)
pellory_test(vtodo_reader_test SOURCES integration/vtodo_reader_test.cpp
  DEPS pellory_engine nlohmann_json::nlohmann_json)
# Task files of the long-standing line forms (and the example file) give the same objects and
# hashes as the golden files record.
pellory_test(task_golden_test SOURCES unit/task_golden_test.cpp DEPS pellory_engine)
pellory_test(vtodo_markers_test SOURCES unit/vtodo_markers_test.cpp DEPS pellory_engine)
