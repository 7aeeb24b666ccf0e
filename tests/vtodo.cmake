# The VTODO codec: read-back of every parsed task, foreign objects, cancelling, and an
# independent reader (Debian's python3-icalendar) over objects the codec wrote.
pellory_test(vtodo_test SOURCES unit/vtodo_test.cpp
  DEPS pellory_vtodo pellory_parser Threads::Threads)
pellory_test(vtodo_reader_test SOURCES integration/vtodo_reader_test.cpp
  DEPS pellory_vtodo pellory_parser nlohmann_json::nlohmann_json)
