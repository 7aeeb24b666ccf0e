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
