# The VTODO codec: read-back of every parsed task, foreign objects, cancelling, and an
# independent reader (Debian's python3-icalendar) over objects the codec wrote.
pellory_test(vtodo_test SOURCES unit/vtodo_test.cpp
  DEPS pellory_engine Threads::Threads)
pellory_test(vtodo_reader_test SOURCES integration/vtodo_reader_test.cpp
  DEPS pellory_engine nlohmann_json::nlohmann_json)
