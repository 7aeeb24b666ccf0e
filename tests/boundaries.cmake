# Library boundaries: a library's sources see the headers of the libraries it links and no
# others. Each case preprocesses a one-line probe that includes one header, with exactly the
# include directories that target's own sources are compiled with: "sees" must succeed, "blind"
# must fail for want of that header (and for nothing else).
set(_cases
  "pellory_base    blind pellory_bridge/caldav/client.hpp"
  "pellory_base    blind pellory_bridge/taskfile/task.hpp"
  "pellory_base    sees  pellory_bridge/platform/cancel.hpp"
  "pellory_caldav  sees  pellory_bridge/errors.hpp"
  "pellory_caldav  blind pellory_bridge/engine/plan/models.hpp"
  "pellory_caldav  blind pellory_bridge/ical/vtodo.hpp"
  "pellory_engine  sees  pellory_bridge/caldav/client.hpp"
  "pellory_engine  blind desktop/profiles.hpp"
  "pellory_engine  blind cli/commands.hpp"
  "pellory_cli_words sees  pellory_bridge/engine/plan/explain.hpp"
  "pellory_cli_words blind desktop/profiles.hpp"
  "pellory         sees  cli/commands.hpp"
  "pellory         blind desktop/profiles.hpp")
if(TARGET pellory_desktop)
  list(APPEND _cases
    "pellory_desktop sees  pellory_bridge/engine/run/sync.hpp"
    "pellory_desktop blind window.hpp")
endif()

# The include directories are known only at generation time (they follow the link graph), so
# they reach the test script through a generated file.
set(_script "")
set(_targets "")
foreach(case ${_cases})
  string(REGEX MATCH "^[^ ]+" target "${case}")
  if(NOT target IN_LIST _targets)
    list(APPEND _targets ${target})
    string(APPEND _script
      "set(dirs_${target} [[$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>]])\n")
  endif()
  string(APPEND _script "list(APPEND cases [[${case}]])\n")
endforeach()
set(_work ${CMAKE_CURRENT_BINARY_DIR}/include_boundaries)
file(GENERATE OUTPUT ${_work}/cases.cmake CONTENT "${_script}")

add_test(NAME include_boundaries_test
  COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DWORK=${_work}
          -P ${PROJECT_SOURCE_DIR}/tests/unit/include_boundaries_test.cmake)
set_tests_properties(include_boundaries_test PROPERTIES LABELS unit TIMEOUT 60)

# Inside the engine, each room (plan, settings, state, store, watch, run) includes only the
# rooms before it.
add_test(NAME engine_rooms_test
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -P ${PROJECT_SOURCE_DIR}/tests/unit/engine_rooms_test.cmake)
set_tests_properties(engine_rooms_test PROPERTIES LABELS unit TIMEOUT 60)
