# The readers of files and server replies: state sidecar, configuration, desktop profiles and
# WebDAV multistatus bodies. Each takes arbitrary bytes and checks the reader's own promises.
pellory_fuzzer(state_fuzz SOURCES state_fuzz.cpp DEPS pellory_state)
# toml++ is compiled in from its headers rather than linked as the shared library, so that the
# TOML parser is instrumented too and the fuzzer can learn the syntax from coverage.
pellory_fuzzer(config_fuzz
  SOURCES config_fuzz.cpp ${PROJECT_SOURCE_DIR}/pellory_bridge/config.cpp DEPS pellory_core)
target_compile_definitions(config_fuzz PRIVATE TOML_HEADER_ONLY=1)
pellory_fuzzer(multistatus_fuzz SOURCES multistatus_fuzz.cpp DEPS pellory_caldav)

# The profiles store has no Qt in it, but its directory is added only with the desktop build
# (which needs Qt); fuzz builds usually leave that off, so the one source is compiled in here.
if(TARGET pellory_desktop_profiles)
  pellory_fuzzer(profiles_fuzz SOURCES profiles_fuzz.cpp DEPS pellory_desktop_profiles)
else()
  pellory_fuzzer(profiles_fuzz
    SOURCES profiles_fuzz.cpp ${PROJECT_SOURCE_DIR}/pellory_bridge/desktop/profiles.cpp
    DEPS pellory_core nlohmann_json::nlohmann_json)
endif()
