# Desktop libraries and the tray application. The vault, service and window tests use real
# parts: gnome-keyring in a private D-Bus session, Radicale on loopback, Qt widgets offscreen.
if(NOT PELLORY_BUILD_DESKTOP)
  return()
endif()

set(PELLORY_KEYRING_WRAPPER ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh)

# A test of the tray application's window (integration/NAME.cpp): Qt widgets offscreen, a
# private keyring, the desktop program built beside it. DEPS adds libraries.
function(pellory_window_test name)
  cmake_parse_arguments(W "" "TIMEOUT" "DEPS" ${ARGN})
  pellory_test(${name} SOURCES integration/${name}.cpp
    DEPS pellory_app pellory_test_support Qt6::Test ${W_DEPS}
    ENV QT_QPA_PLATFORM=offscreen
    WRAPPER ${PELLORY_KEYRING_WRAPPER}
    TIMEOUT ${W_TIMEOUT})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  add_dependencies(${name} pellory-desktop)
endfunction()

pellory_test(profiles_test SOURCES unit/profiles_test.cpp
  DEPS pellory_desktop pellory_test_support)

pellory_test(vault_test SOURCES integration/vault_test.cpp
  DEPS pellory_desktop pellory_test_support Qt6::Core
  WRAPPER ${PELLORY_KEYRING_WRAPPER}
  TIMEOUT 300)

pellory_test(service_test SOURCES integration/service_test.cpp
  DEPS pellory_desktop pellory_test_support
  TIMEOUT 300)

pellory_window_test(window_test TIMEOUT 600)
pellory_window_test(window_conflicts_test TIMEOUT 300)
pellory_test(desktop_core_test SOURCES integration/desktop_core_test.cpp
  DEPS pellory_desktop pellory_test_support Qt6::Test
  TIMEOUT 300)

pellory_window_test(window_catch_up_test TIMEOUT 600 DEPS Qt6::DBus)

# The window's cancel and skip-conflicts paths, which lean on those engine features.
pellory_window_test(window_engine_test TIMEOUT 300)

# The tray in a real tray host (trayer on Xvfb), not the offscreen platform, which has none.
# libxkbcommon-x11 (under Qt's xcb platform) hands strndup a buffer without a terminator that
# holds the whole length it names; ASan's strict string checks read past it. Only this test runs
# on xcb, so only it relaxes that one check.
pellory_test(tray_test SOURCES integration/tray_test.cpp
  DEPS pellory_app pellory_test_support Qt6::Test
  ENV QT_QPA_PLATFORM=xcb "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=0"
  WRAPPER ${PELLORY_KEYRING_WRAPPER} ${PROJECT_SOURCE_DIR}/tests/support/with-tray.sh
  TIMEOUT 300)

# Profiles and their state files: two on one collection, one moved to another (offscreen).
pellory_test(profile_states_test SOURCES integration/profile_states_test.cpp
  DEPS pellory_desktop pellory_test_support
  ENV QT_QPA_PLATFORM=offscreen
  TIMEOUT 300)
