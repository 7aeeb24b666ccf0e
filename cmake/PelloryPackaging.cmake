# Two Debian packages from what `cmake --install` puts in place, one per install component:
#   pellory          (component cli)      the command line, its manual page, the completions, the
#                                         systemd user unit and the examples
#   pellory-desktop  (component desktop)  the tray application, its manual page, .desktop entry
#                                         and icon; built only with PELLORY_BUILD_DESKTOP
# They share no file, so each installs without the other: a server gets the command line without
# Qt. Run-time dependencies are found by dpkg-shlibdeps from each package's binaries; what they
# load without linking is declared by hand.
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#       -DBUILD_TESTING=OFF
#   cmake --build build-package && (cd build-package && cpack -G DEB)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pellory")
# Who makes the packages (dist/CMakeLists.txt finds the default); no project address exists to
# put there instead, and a made-up one would send a user's mail nowhere.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLORY_PACKAGE_MAINTAINER}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/PelloryCPackOptions.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [[
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  message(FATAL_ERROR "The Debian packages need a maintainer: configure with "
    "-DPELLORY_PACKAGE_MAINTAINER=\"Your Name <you@your.domain>\", or set DEBFULLNAME and "
    "DEBEMAIL before configuring.")
endif()
]])

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(PELLORY_BUILD_DESKTOP)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
# The files are laid out for the configured prefix (the unit and the manual page name it).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)

# Descriptions: the first line is the synopsis; the rest is wrapped to Debian's width (at most 80
# columns with the leading space).
set(CPACK_DEBIAN_CLI_PACKAGE_NAME pellory)
set(CPACK_DEBIAN_CLI_DESCRIPTION
    "plain-text tasks, safely delivered to CalDAV\n"
    "Pellory reads a Markdown-like task file and pushes its tasks one way into a\n"
    "CalDAV task collection as VTODO objects. It never deletes a server object,\n"
    "and it edits the task file only when asked to: then it ticks or unticks the\n"
    "checkbox of a task completed or reopened on another device.\n"
    "This package holds the pellory command-line program with its manual page,\n"
    "shell completions for bash, zsh and fish, a systemd user unit for\n"
    "pellory watch, and example files. The tray application is in\n"
    "pellory-desktop.")
# The password can live in the system keyring (the Secret Service, which pellory reaches through
# libsecret); gnome-keyring serves it without a desktop session, the others on their desktops.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager")
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "libsecret-tools")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME pellory-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SOURCE pellory)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "tray application delivering plain-text tasks to CalDAV\n"
    "Pellory reads a Markdown-like task file and pushes its tasks one way into a\n"
    "CalDAV task collection as VTODO objects. It never deletes a server object,\n"
    "and it edits the task file only when asked to: then it ticks or unticks the\n"
    "checkbox of a task completed or reopened on another device.\n"
    "This package holds pellory-desktop, a Qt tray application that keeps sync\n"
    "profiles, previews and syncs them, and syncs in the background after each\n"
    "change of a task file. The command-line program is in pellory.")
# QtKeychain opens libsecret at run time without linking it, and the application keeps its
# passwords nowhere but in a Secret Service keyring.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "libsecret-1-0")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "libsecret-tools, pellory")

foreach(description CPACK_DEBIAN_CLI_DESCRIPTION CPACK_DEBIAN_DESKTOP_DESCRIPTION)
  string(REPLACE ";" "" ${description} "${${description}}")
endforeach()
include(CPack)
