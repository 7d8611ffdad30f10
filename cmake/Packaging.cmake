# Install layout and the Debian package.
#
#   cmake --install <build> [--prefix DIR]   binary, man page, docs, service unit
#   cpack -G DEB                             (in the build dir) fenwarp_<version>_<arch>.deb

set(FENWARP_DEB_MAINTAINER "fenwarp developers <fenwarp@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(_fenwarp_pkg_dir "${CMAKE_CURRENT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_fenwarp_pkg_dir}")

# Man page: Debian wants it gzipped at maximum compression, with no name or
# timestamp in the gzip header so that rebuilds give the same bytes.
find_program(FENWARP_GZIP gzip)
if(FENWARP_GZIP)
  add_custom_command(
    OUTPUT "${_fenwarp_pkg_dir}/fenwarp.1.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/doc/fenwarp.1" "${_fenwarp_pkg_dir}/fenwarp.1"
    COMMAND "${FENWARP_GZIP}" -9nf "${_fenwarp_pkg_dir}/fenwarp.1"
    DEPENDS "${PROJECT_SOURCE_DIR}/doc/fenwarp.1"
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(fenwarp_man ALL DEPENDS "${_fenwarp_pkg_dir}/fenwarp.1.gz")
  install(FILES "${_fenwarp_pkg_dir}/fenwarp.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  add_custom_target(fenwarp_man)
  install(FILES "${PROJECT_SOURCE_DIR}/doc/fenwarp.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# Debian's changelog, made from the project version; SOURCE_DATE_EPOCH, where
# set, pins its date.
set(_fenwarp_deb_version "${PROJECT_VERSION}-1")
string(TIMESTAMP _fenwarp_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${_fenwarp_pkg_dir}/changelog.Debian"
  "fenwarp (${_fenwarp_deb_version}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${FENWARP_DEB_MAINTAINER}  ${_fenwarp_date}\n")
if(FENWARP_GZIP)
  add_custom_command(
    OUTPUT "${_fenwarp_pkg_dir}/changelog.Debian.gz"
    COMMAND "${FENWARP_GZIP}" -9nkf "${_fenwarp_pkg_dir}/changelog.Debian"
    DEPENDS "${_fenwarp_pkg_dir}/changelog.Debian"
    VERBATIM)
  add_custom_target(fenwarp_changelog ALL DEPENDS "${_fenwarp_pkg_dir}/changelog.Debian.gz")
  add_dependencies(fenwarp_man fenwarp_changelog)
  install(FILES "${_fenwarp_pkg_dir}/changelog.Debian.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/contrib/debian/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The service unit and its settings file. Their paths follow the prefix at
# install time, not at configure time, because cpack installs under /usr
# whatever CMAKE_INSTALL_PREFIX says: under /usr they go to /lib/systemd/system
# and /etc/default as Debian has them, under any other prefix below it (systemd
# also reads /usr/local/lib/systemd/system).
set(_fenwarp_unit_src "${PROJECT_SOURCE_DIR}/contrib/fenwarp.service")
set(_fenwarp_default_src "${PROJECT_SOURCE_DIR}/contrib/fenwarp.default")
string(CONCAT _fenwarp_install_service "
  set(_unit_src \"${_fenwarp_unit_src}\")
  set(_default_src \"${_fenwarp_default_src}\")
  set(_unit_out \"${_fenwarp_pkg_dir}/fenwarp.service\")
  set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
" [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_unitdir "/lib/systemd/system")
    set(_sysconfdir "/etc")
  else()
    set(_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    set(_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  file(READ "${_unit_src}" _unit)
  string(REPLACE "/usr/bin/fenwarp" "${CMAKE_INSTALL_PREFIX}/${_bindir}/fenwarp" _unit "${_unit}")
  string(REPLACE "/etc/default/fenwarp" "${_sysconfdir}/default/fenwarp" _unit "${_unit}")
  file(WRITE "${_unit_out}" "${_unit}")
  file(INSTALL DESTINATION "${_unitdir}" TYPE FILE FILES "${_unit_out}")
  file(INSTALL DESTINATION "${_sysconfdir}/default" TYPE FILE RENAME fenwarp FILES "${_default_src}")
]])
install(CODE "${_fenwarp_install_service}")

# Debian package.
set(CPACK_PACKAGE_NAME fenwarp)
set(CPACK_PACKAGE_VENDOR "fenwarp developers")
set(CPACK_PACKAGE_CONTACT "${FENWARP_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "canned-reply HTTP/1.x and WebSocket server")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "fenwarp is a small stand-alone HTTP server that answers a fixed API with\n"
  "fixed replies, so that clients of that API can be exercised against it.\n"
  "It gates API requests on a session cookie named uuid, pushes a fixed\n"
  "page description over WebSocket once a second and accepts one state\n"
  "call below /v1/. It keeps no state, reads no files and takes one option:\n"
  "the TCP port.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FENWARP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE "${_fenwarp_pkg_dir}/conffiles" "/etc/default/fenwarp\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_fenwarp_pkg_dir}/conffiles")

# The package is for the architecture the build is for, which CPack would take to be the host's.
# A cross build's libraries, from whose symbols files dpkg-shlibdeps computes the dependencies,
# are in the runtime tree that scripts/cross-sysroot unpacked (cmake/toolchain-arm64.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Architecture.cmake)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${FENWARP_ARCH}")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "${FENWARP_SYSROOT}/runtime/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
      "${FENWARP_SYSROOT}/runtime/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

find_program(FENWARP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FENWARP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # What dpkg-shlibdeps finds on Debian 12, on amd64 and arm64 alike: glibc 2.36 (arc4random),
  # and the C++ runtime where it is not linked statically (cmd/fenwarp); libcrypto always is.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  endif()
endif()

# The source package holds the tree as committed, without build output.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")

include(CPack)
