# Other clients as participants: changes taken into the file end conflicts, updates keep what
# other clients added, completions come home (the checkbox edit, property-tested).
pellory_test(phone_edits_test SOURCES unit/phone_edits_test.cpp
  DEPS pellory_cli_words pellory_test_fakes)

# The same on real servers: additions kept through an update on Radicale, Xandikos and
# sabre/dav (read back by python3-icalendar), and `pellory watch` through a day with the phone.
pellory_test(phone_story_test
  SOURCES integration/phone_story_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_test_support pellory_test_cli nlohmann_json::nlohmann_json
  TIMEOUT 600)
add_dependencies(phone_story_test pellory)

# Reminders, start dates, repeats and subtasks on Radicale, Xandikos and sabre/dav: the stored
# objects read back by python3-icalendar and python3-vobject, phone reminders kept through an
# update, a ticked repeat moved on.
pellory_test(markers_story_test
  SOURCES integration/markers_story_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_test_support nlohmann_json::nlohmann_json
  ENV "GTEST_FILTER=-*/davical:*/cyrus:*/sogo"
  TIMEOUT 600)
# The same story on DAViCal, Cyrus and SOGo, each its own entry (they take long to start).
foreach(kind davical cyrus sogo)
  add_test(NAME markers_story_test_${kind} COMMAND $<TARGET_FILE:markers_story_test>)
  set_tests_properties(markers_story_test_${kind} PROPERTIES
    ENVIRONMENT "PELLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_FILTER=*/${kind}"
    TIMEOUT 900 LABELS "integration;slow")
endforeach()

# Another device's changes written into the task file's line: a table of edits and a property
# test over random files and random server-side changes.
pellory_test(line_edit_test SOURCES unit/line_edit_test.cpp DEPS pellory_test_fakes)

# Three sides on real servers: a table of the cases on Radicale, the commonest (another app's
# addition and an edit in the file) on all six.
pellory_test(three_sides_test
  SOURCES integration/three_sides_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_cli_words pellory_test_support nlohmann_json::nlohmann_json
  TIMEOUT 900)
