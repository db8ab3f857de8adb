# A Debian package from CPack: `cpack -G DEB` in the build tree gives
# sorvane_<version>_<arch>.deb with the library, the header, the CMake and
# pkg-config files, the tools, their manual pages, the Python module and
# whatever else the install rules hold, under /usr. Its dependencies come
# from dpkg-shlibdeps; it declares the library's shlibs and the ldconfig
# trigger. debian-package-stage.cmake adds the documentation Debian wants and
# compresses it before the archive is made.
if(WIN32)
    return()
endif()

set(SORVANE_MAINTAINER "sorvane developers <sorvane-dev@example.org>")
string(TIMESTAMP SORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog
               @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP path measurement and ranking of echo endpoints")
set(CPACK_PACKAGE_DESCRIPTION
    "sorvane measures the UDP path from a host to a set of echo endpoints and
ranks them by one quality score: round-trip time, its variance and the loss.
This package holds the shared library libsorvane, its C header, the CMake
and pkg-config files for building against it, the command-line prober and
Prometheus exporter sorvane-probe, the echo responder sorvane-echo, systemd
units for both (not enabled), a Grafana dashboard and the Python and Node.js
modules.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR, so the install rules see the real prefix, /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools find the library in the package itself (run path $ORIGIN/../lib).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The library directory's cache is refreshed through dpkg's trigger (our own
# postinst keeps CPack from writing one that calls ldconfig); the scripts
# look after the systemd units, which are installed but not enabled, and
# remove the Python module's byte code, which dpkg does not know.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
                                       ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/cmake/debian/prerm
                                       ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/debian-package-stage.cmake)
set(CPACK_SORVANE_DOC_FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                            ${PROJECT_BINARY_DIR}/debian/changelog)
set(CPACK_SORVANE_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides)
# The tools' READMEs, each under the tool's name, and the exporter's
# Prometheus configuration, rules and rule tests as examples.
set(CPACK_SORVANE_TOOL_READMES sorvane-probe:${PROJECT_SOURCE_DIR}/tools/probe/README.md
                               sorvane-echo:${PROJECT_SOURCE_DIR}/tools/echo/README.md)
file(GLOB CPACK_SORVANE_PROMETHEUS_EXAMPLES ${PROJECT_SOURCE_DIR}/tools/probe/exporter/prometheus/*.yml)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\.git/;/node_modules/;__pycache__")
include(CPack)
