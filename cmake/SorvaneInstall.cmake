# Install rules: header, library, tools, the Python module, a CMake package
# (find_package(sorvane) -> sorvane::sorvane) and a pkg-config file.
#
#   <prefix>/include/sorvane.h
#   <prefix>/lib/libsorvane.so{,.0,.0.2.0}          Linux
#   <prefix>/bin/sorvane.dll                        Windows
#   <prefix>/lib/libsorvane.dll.a, sorvane.def      Windows: import library, exports
#   <prefix>/bin/sorvane-probe, sorvane-echo        when built; they find the
#                                                   library through $ORIGIN/../lib
#   <prefix>/share/man/man1/sorvane-probe.1         Linux, with the tools
#   <prefix>/share/man/man8/sorvane-echo.8
#   <prefix>/lib/cmake/sorvane/                     CMake package
#   <prefix>/lib/pkgconfig/sorvane.pc
#   <prefix>/share/sorvane/python/sorvane.py        finds the library in ../../../lib
#                                                   (../../../bin on Windows)
#   <prefix>/share/sorvane/node/sorvane.js,         the same; `npm ci` there
#     package.json, package-lock.json               installs koffi
#   <prefix>/lib/systemd/system/sorvane-probe.service  Linux: the exporter
#                                                   (sorvane-echo's unit comes
#                                                   from tools/echo)
#   <prefix>/share/sorvane/grafana/sorvane.json     a Grafana dashboard
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sorvane)
set(SORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(SORVANE_PYTHON_DIR ${CMAKE_INSTALL_DATADIR}/sorvane/python)
set(SORVANE_NODE_DIR ${CMAKE_INSTALL_DATADIR}/sorvane/node)

install(FILES ${PROJECT_SOURCE_DIR}/include/sorvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
install(TARGETS sorvane EXPORT sorvane-targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(WIN32)
    # For hosts that make their own import library (lib /def:, dlltool).
    install(FILES ${PROJECT_SOURCE_DIR}/src/sorvane.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
            COMPONENT development)
endif()

# The installed tools find the library relative to themselves, so the tree
# works under any prefix and after it is moved. (Windows finds sorvane.dll
# next to the programs.)
file(RELATIVE_PATH SORVANE_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set(SORVANE_MAN_PAGES sorvane-probe:1 sorvane-echo:8)
foreach(page IN LISTS SORVANE_MAN_PAGES)
    string(REPLACE ":" ";" page ${page})
    list(GET page 0 tool)
    list(GET page 1 section)
    if(NOT TARGET ${tool})
        continue()
    endif()
    if(NOT WIN32)
        set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${SORVANE_BIN_TO_LIB}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    if(NOT WIN32)
        configure_file(${PROJECT_SOURCE_DIR}/man/${tool}.${section}
                       ${PROJECT_BINARY_DIR}/man/${tool}.${section} @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/man/${tool}.${section}
                DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
    endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/sorvane.py DESTINATION ${SORVANE_PYTHON_DIR}
        COMPONENT python)
# The Node.js module with its manifest and lock file: `npm ci` there brings
# koffi.
install(FILES ${PROJECT_SOURCE_DIR}/bindings/node/sorvane.js ${PROJECT_SOURCE_DIR}/bindings/node/package.json
              ${PROJECT_SOURCE_DIR}/bindings/node/package-lock.json
        DESTINATION ${SORVANE_NODE_DIR} COMPONENT node)

# The exporter's port: the one place the unit and the packaging tests take
# it from. The example Prometheus configuration scrapes the same port (a
# test compares them).
set(SORVANE_EXPORTER_PORT 17070)

# The exporter's systemd unit, written at install time because it names the
# binary below that installation's prefix; a copy for the built binary lets
# the tests check it before anything is installed.
if(TARGET sorvane-probe AND NOT WIN32)
    set(unit_template ${PROJECT_SOURCE_DIR}/tools/probe/sorvane-probe.service.in)
    install(CODE "
        set(SORVANE_PROBE_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/sorvane-probe\")
        set(SORVANE_EXPORTER_PORT ${SORVANE_EXPORTER_PORT})
        set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/sorvane-probe.service\")
        message(STATUS \"Installing: \${unit}\")
        configure_file(${unit_template} \${unit} @ONLY)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${unit})"
            COMPONENT tools)
    set(SORVANE_PROBE_BINARY ${CMAKE_BINARY_DIR}/bin/sorvane-probe)
    configure_file(${unit_template} ${PROJECT_BINARY_DIR}/systemd/sorvane-probe.service @ONLY)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/probe/exporter/prometheus/sorvane.dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sorvane/grafana RENAME sorvane.json COMPONENT tools)

install(EXPORT sorvane-targets NAMESPACE sorvane:: DESTINATION ${SORVANE_CMAKE_DIR}
        FILE sorvane-targets.cmake COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/sorvane-config.cmake.in
                              ${PROJECT_BINARY_DIR}/sorvane-config.cmake
                              INSTALL_DESTINATION ${SORVANE_CMAKE_DIR})
# 0.x: a new minor version may change the binary interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sorvane-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sorvane-config.cmake
              ${PROJECT_BINARY_DIR}/sorvane-config-version.cmake
        DESTINATION ${SORVANE_CMAKE_DIR} COMPONENT development)

# The .pc file finds its prefix from its own place, so the tree may be
# installed under any --prefix or moved afterwards.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(SORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH SORVANE_PC_PREFIX /${SORVANE_PKGCONFIG_DIR} /)
    string(REGEX REPLACE "/$" "" SORVANE_PC_PREFIX "\${pcfiledir}/${SORVANE_PC_PREFIX}")
endif()
set(SORVANE_PC_PRIVATE_LIBS)
if(WIN32)
    set(SORVANE_PC_PRIVATE_LIBS -lws2_32)
else()
    set(SORVANE_PC_PRIVATE_LIBS -pthread)
endif()
# Hosts linked with these flags find the library where the .pc file found it,
# without LD_LIBRARY_PATH; the system prefix needs no run path and gets none.
set(SORVANE_PC_LIBS "-L\${libdir} -lsorvane")
configure_file(${PROJECT_SOURCE_DIR}/cmake/sorvane.pc.in ${PROJECT_BINARY_DIR}/pc/system/sorvane.pc
               @ONLY)
if(WIN32)
    install(FILES ${PROJECT_BINARY_DIR}/pc/system/sorvane.pc DESTINATION ${SORVANE_PKGCONFIG_DIR}
            COMPONENT development)
else()
    set(SORVANE_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lsorvane")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/sorvane.pc.in
                   ${PROJECT_BINARY_DIR}/pc/prefix/sorvane.pc @ONLY)
    # The prefix is known only when installing (cmake --install --prefix,
    # cpack); file(INSTALL) puts DESTDIR before it.
    install(CODE "
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            set(sorvane_pc \"${PROJECT_BINARY_DIR}/pc/system/sorvane.pc\")
        else()
            set(sorvane_pc \"${PROJECT_BINARY_DIR}/pc/prefix/sorvane.pc\")
        endif()
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${SORVANE_PKGCONFIG_DIR}\"
             TYPE FILE FILES \${sorvane_pc})"
        COMPONENT development)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/SorvanePackage.cmake)
