# The readers of files and server replies: state sidecar, configuration, desktop profiles and
# WebDAV multistatus bodies. Each takes arbitrary bytes and checks the reader's own promises.
pellory_fuzzer(state_fuzz SOURCES state_fuzz.cpp DEPS pellory_engine)
# In the fuzz build, pellory_engine carries toml++'s implementation itself, compiled from its
# headers, so that the TOML parser is instrumented too and the fuzzer learns the syntax from
# coverage; the library is static, so its own member resolves the configuration reader's toml++
# symbols before the shared library is searched. That translation unit goes without UBSan's
# unreachable check: toml++ 3.3.0 reaches a __builtin_unreachable() for some non-ASCII code
# points where it tests for white space, e.g. on the 4 bytes "b \xC3\x91"; the parse still ends
# in the right error. The reader's own code keeps every check.
set(PELLORY_TOML_IMPL ${CMAKE_CURRENT_BINARY_DIR}/toml_implementation.cpp)
file(WRITE ${PELLORY_TOML_IMPL} "#define TOML_IMPLEMENTATION\n#include <toml++/toml.h>\n")
set_source_files_properties(${PELLORY_TOML_IMPL} TARGET_DIRECTORY pellory_engine
  PROPERTIES COMPILE_OPTIONS -fno-sanitize=unreachable)
target_sources(pellory_engine PRIVATE ${PELLORY_TOML_IMPL})
target_compile_definitions(pellory_engine PRIVATE TOML_HEADER_ONLY=0)
pellory_fuzzer(config_fuzz SOURCES config_fuzz.cpp DEPS pellory_engine)
pellory_fuzzer(multistatus_fuzz SOURCES multistatus_fuzz.cpp DEPS pellory_caldav)

# The profiles store lives in the desktop library, which needs Qt. Fuzz builds usually leave
# the desktop off; its one Qt-free source is then compiled in here, the only product file the
# fuzz build compiles itself (it reads the settings' words through the engine).
if(TARGET pellory_desktop)
  pellory_fuzzer(profiles_fuzz SOURCES profiles_fuzz.cpp DEPS pellory_desktop)
else()
  pellory_fuzzer(profiles_fuzz
    SOURCES profiles_fuzz.cpp ${PROJECT_SOURCE_DIR}/desktop/profiles.cpp
    DEPS pellory_engine nlohmann_json::nlohmann_json)
  pellory_header_root(profiles_root pellory_fuzz_profiles desktop/profiles.hpp)
  target_include_directories(profiles_fuzz PRIVATE ${profiles_root})
endif()
