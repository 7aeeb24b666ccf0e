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

# Another device's changes written into the task file's line: a table of edits and a property
# test over random files and random server-side changes.
pellory_test(line_edit_test SOURCES unit/line_edit_test.cpp DEPS pellory_test_fakes)

# Three sides on real servers: a table of the cases on Radicale, the commonest (another app's
# addition and an edit in the file) on all six.
pellory_test(three_sides_test
  SOURCES integration/three_sides_test.cpp integration/remote_fixtures.cpp
  DEPS pellory_engine pellory_cli_words pellory_test_support nlohmann_json::nlohmann_json
  TIMEOUT 900)
