# A Debian package of everything `cmake --install` puts in place (the desktop application
# included when it is built). Its run-time dependencies are found by dpkg-shlibdeps from the
# binaries themselves; what they load without linking is declared by hand.
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#       -DBUILD_TESTING=OFF
#   cmake --build build-package && (cd build-package && cpack -G DEB)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pellory")
set(CPACK_PACKAGE_CONTACT "Pellory developers <pellory@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pellory developers <pellory@example.org>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pellory.example.org/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plain-text tasks, safely delivered to CalDAV")
# Wrapped to Debian's width (at most 80 columns with the leading space).
set(CPACK_PACKAGE_DESCRIPTION
    "Pellory reads a Markdown-like task file and pushes its tasks one way into a\n"
    "CalDAV task collection as VTODO objects, never editing the file and never\n"
    "deleting a server object.\n"
    "The package holds the pellory command-line program with its manual page,\n"
    "shell completions and a systemd user unit for pellory watch, and the\n"
    "pellory-desktop tray application when it was built.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The files are laid out for the configured prefix (the unit and the manual page name it).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(PELLORY_BUILD_DESKTOP)
  # QtKeychain opens libsecret at run time without linking it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
endif()
include(CPack)
