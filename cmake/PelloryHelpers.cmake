# pellory_header_root(OUT NAME path...)
# Stages the given folders or headers (paths relative to the project root) under
# <build>/include/NAME as links to the sources, and sets OUT to that folder. Given as an include
# directory, it makes exactly those headers reachable under their usual spelling
# ("pellory_bridge/caldav/client.hpp") and nothing else of the tree.
function(pellory_header_root out name)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  # A fresh tree each configure, so a folder that leaves a library leaves its root too. (Links
  # are removed, not followed.)
  file(REMOVE_RECURSE ${root})
  foreach(path ${ARGN})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
      message(FATAL_ERROR "header root ${name}: ${path} does not exist")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# pellory_library(NAME SOURCES a.cpp b.cpp HEADERS path... DEPS target...)
# Declares the static library pellory_NAME. A library needs only the libraries before it.
# HEADERS are its own folders (or single headers), relative to the project root. The library
# exports only those, through its header root, so its sources and its dependents see the headers
# of the libraries they link and no others: a lower library that includes a higher one's header
# does not compile.
function(pellory_library name)
  cmake_parse_arguments(M "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "library ${name} has no sources")
  endif()
  if(NOT M_HEADERS)
    message(FATAL_ERROR "library ${name} names no headers")
  endif()
  add_library(pellory_${name} STATIC ${M_SOURCES})
  pellory_header_root(root pellory_${name} ${M_HEADERS})
  target_include_directories(pellory_${name} PUBLIC $<BUILD_INTERFACE:${root}>)
  target_link_libraries(pellory_${name} PUBLIC ${M_DEPS})
endfunction()

# pellory_test(NAME SOURCES a.cpp DEPS target... [ENV VAR=value...] [WRAPPER cmd...]
#              [TIMEOUT s] [LABELS label...])
# One test executable, registered with ctest as one test.
function(pellory_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;ENV;WRAPPER;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The tests' own folders (support/, fakes/, integration/) under tests/; product headers come
  # from the libraries a test links, as for any other dependent.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    PELLORY_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELLORY_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  set(env "PELLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${T_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  # Labels: "unit" for tests under tests/unit/, "integration" for those under
  # tests/integration/ (they start servers or programs); LABELS adds more, e.g. "slow".
  set(labels ${T_LABELS})
  foreach(source ${T_SOURCES})
    if(source MATCHES "^integration/")
      list(APPEND labels integration)
    elseif(source MATCHES "^unit/" AND NOT "integration" IN_LIST T_LABELS)
      list(APPEND labels unit)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES labels)
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# pellory_install_program(TARGET COMPONENT)
# Installs the program TARGET into bin/ as part of COMPONENT. A stripped install (cpack,
# `cmake --install --strip`) also drops the .comment and .note sections, as Debian's dh_strip
# does: the compilers' version strings are of no use in an installed program.
function(pellory_install_program target component)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${target}\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
endfunction()
