# The readers of files and server replies: state sidecar, configuration, desktop profiles and
# WebDAV multistatus bodies. Each takes arbitrary bytes and checks the reader's own promises.
pellory_fuzzer(state_fuzz SOURCES state_fuzz.cpp DEPS pellory_engine)
# toml++ is compiled from its headers rather than linked as the shared library, so that the TOML
# parser is instrumented too and the fuzzer learns the syntax from coverage. Its implementation
# goes in a translation unit of its own without UBSan's unreachable check: toml++ 3.3.0 reaches
# a __builtin_unreachable() for some non-ASCII code points where it tests for white space
# (upstream issues 190 and 295), e.g. on the 4 bytes "b \xC3\x91"; the parse still ends in the
# right error. The reader's own code keeps every check.
set(PELLORY_TOML_IMPL ${CMAKE_CURRENT_BINARY_DIR}/toml_implementation.cpp)
file(WRITE ${PELLORY_TOML_IMPL} "#define TOML_IMPLEMENTATION\n#include <toml++/toml.h>\n")
set_source_files_properties(${PELLORY_TOML_IMPL} PROPERTIES COMPILE_OPTIONS -fno-sanitize=unreachable)
pellory_fuzzer(config_fuzz
  SOURCES config_fuzz.cpp ${PROJECT_SOURCE_DIR}/pellory_bridge/engine/config.cpp ${PELLORY_TOML_IMPL}
  DEPS pellory_base)
target_compile_definitions(config_fuzz PRIVATE TOML_HEADER_ONLY=0)
pellory_fuzzer(multistatus_fuzz SOURCES multistatus_fuzz.cpp DEPS pellory_caldav)

# The profiles store has no Qt in it, but its directory is added only with the desktop build
# (which needs Qt); fuzz builds usually leave that off, so the one source is compiled in here.
if(TARGET pellory_desktop)
  pellory_fuzzer(profiles_fuzz SOURCES profiles_fuzz.cpp DEPS pellory_desktop)
else()
  pellory_fuzzer(profiles_fuzz
    SOURCES profiles_fuzz.cpp ${PROJECT_SOURCE_DIR}/desktop/profiles.cpp
    DEPS pellory_base nlohmann_json::nlohmann_json)
endif()
