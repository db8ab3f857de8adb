# Drives the packaging tests: cmake -DSTEP=<step> -DPREFIX=<dir> ... -P check_install.cmake
#
#   STEP=install    install BUILD_DIR into PREFIX (fresh), check that every
#                   file of EXPECT exists and every entry of SYMLINKS is a link,
#                   and run each program of TOOLS (relative to PREFIX) with
#                   --help, with nothing pointing at the library
#   STEP=cmake      configure and build consumer/ with find_package(sorvane)
#                   against PREFIX (TOOLCHAIN for a cross build), then run it
#                   (through EMULATOR, with the DLL from PREFIX/bin next to it)
#   STEP=pkgconfig  compile consumer/consumer.c with CC and the flags pkg-config
#                   gives for PREFIX's sorvane.pc, then run it
#   STEP=moved      install BUILD_DIR into a scratch prefix, rename that
#                   directory, then run the TOOLS and the cmake, pkgconfig
#                   and python steps against the renamed tree
#   STEP=python     import the installed Python module and run it against the
#                   installed library, with nothing pointing at either
#   STEP=node       load the installed Node.js module (koffi from NODE_MODULES)
#                   and run it against the installed library
#   STEP=deb        make the Debian package with CPack (CPACK_CONFIG), check
#                   it with LINTIAN (no errors or warnings), its dependencies
#                   and its files (DEB_EXPECT), extract it with dpkg-deb -x,
#                   check that its copyright states LICENSE, that its systemd
#                   units start programs it holds, and run
#                   the TOOLS and the Python module from the extracted tree
#
# Nothing here sets LD_LIBRARY_PATH: the installed programs and the hosts
# built against the tree must find the library by themselves.
cmake_minimum_required(VERSION 3.25)

set(consumer_src ${CMAKE_CURRENT_LIST_DIR}/consumer)

function(run_checked what)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${ARGN}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
    endif()
endfunction()

function(install_tree prefix)
    file(REMOVE_RECURSE ${prefix})
    run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endfunction()

function(run_tools prefix)
    foreach(tool IN LISTS TOOLS)
        run_checked("${prefix}/${tool} --help" ${EMULATOR} ${prefix}/${tool} --help)
    endforeach()
endfunction()

function(check_cmake_consumer prefix)
    set(work ${WORK_DIR}/cmake-consumer)
    file(REMOVE_RECURSE ${work})
    set(configure ${CMAKE_COMMAND} -S ${consumer_src} -B ${work} -G ${GENERATOR}
                  -DCMAKE_PREFIX_PATH=${prefix})
    if(MAKE_PROGRAM)
        list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
    endif()
    if(TOOLCHAIN)
        # A cross build searches packages only below the toolchain's root, so
        # the package directory is named as a cross host would name it.
        list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
             -Dsorvane_DIR=${prefix}/${PACKAGE_DIR})
    endif()
    run_checked("configuring the consumer" ${configure})
    run_checked("building the consumer" ${CMAKE_COMMAND} --build ${work})
    if(EMULATOR)
        file(COPY ${prefix}/bin/sorvane.dll DESTINATION ${work})
        run_checked("running the consumer" ${EMULATOR} ${work}/consumer.exe)
    else()
        run_checked("running the consumer" ${work}/consumer)
    endif()
endfunction()

function(check_pkgconfig_consumer prefix)
    set(work ${WORK_DIR}/pkgconfig-consumer)
    file(REMOVE_RECURSE ${work})
    file(MAKE_DIRECTORY ${work})
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${PKGCONFIG_DIR})
    unset(ENV{PKG_CONFIG_LIBDIR})
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs sorvane RESULT_VARIABLE rc
                    OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config found no sorvane in ${prefix}/${PKGCONFIG_DIR}: ${err}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run_checked("compiling with pkg-config flags"
                ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror ${consumer_src}/consumer.c
                ${flags} -o ${work}/consumer)
    run_checked("running the consumer" ${work}/consumer)
endfunction()

# The scripts below are one string each, without a ';' (a CMake list
# separator), so they reach the interpreter as one argument.
function(check_python_module prefix)
    string(CONCAT script "import sorvane, sys\n"
                  "lib = sorvane.Library()\n"
                  "assert lib.path.startswith(sys.argv[1]), lib.path\n"
                  "run = sorvane.run([('224.0.0.1', 7)], library=lib)\n"
                  "assert run.status_name == 'PROBE_ERR_NO_TARGETS', run\n"
                  "assert run.targets[0].status_name == 'PROBE_ERR_NOT_UNICAST', run\n")
    run_checked("the installed Python module"
                ${CMAKE_COMMAND} -E env --unset=SORVANE_LIBRARY --unset=PYTHONPATH
                ${PYTHON} -B -c "${script}" ${prefix}/${LIBDIR}
                WORKING_DIRECTORY ${prefix}/${PYTHON_DIR})
endfunction()

if(STEP STREQUAL "install")
    install_tree(${PREFIX})
    set(missing)
    foreach(f IN LISTS EXPECT)
        if(NOT EXISTS ${PREFIX}/${f})
            list(APPEND missing ${f})
        endif()
    endforeach()
    foreach(f IN LISTS SYMLINKS)
        if(NOT IS_SYMLINK ${PREFIX}/${f})
            list(APPEND missing "${f} (as a symbolic link)")
        endif()
    endforeach()
    if(missing)
        file(GLOB_RECURSE installed RELATIVE ${PREFIX} LIST_DIRECTORIES false ${PREFIX}/*)
        message(FATAL_ERROR "not installed: ${missing}\ninstalled: ${installed}")
    endif()
    run_tools(${PREFIX})

elseif(STEP STREQUAL "cmake")
    check_cmake_consumer(${PREFIX})

elseif(STEP STREQUAL "pkgconfig")
    check_pkgconfig_consumer(${PREFIX})

elseif(STEP STREQUAL "moved")
    set(staged ${WORK_DIR}/staged)
    set(moved ${WORK_DIR}/moved)
    install_tree(${staged})
    file(REMOVE_RECURSE ${moved})
    file(RENAME ${staged} ${moved})
    run_tools(${moved})
    check_cmake_consumer(${moved})
    if(PKG_CONFIG)
        check_pkgconfig_consumer(${moved})
    endif()
    if(PYTHON)
        check_python_module(${moved})
    endif()

elseif(STEP STREQUAL "python")
    check_python_module(${PREFIX})

elseif(STEP STREQUAL "node")
    string(CONCAT script "const sorvane = require(process.argv[1] + '/${NODE_DIR}/sorvane.js')\n"
                  "const lib = new sorvane.Library()\n"
                  "if (!lib.path.startsWith(process.argv[1] + '/${LIBDIR}/')) throw new Error(lib.path)\n"
                  "sorvane.run([['224.0.0.1', 7]], { library: lib }).then((run) => {\n"
                  "  if (run.status_name !== 'PROBE_ERR_NO_TARGETS') throw new Error(run.status_name)\n"
                  "  if (run.targets[0].status_name !== 'PROBE_ERR_NOT_UNICAST') throw new Error('target')\n"
                  "  console.log('installed Node.js module:', lib.path, run.targets[0].status_name)\n"
                  "  return sorvane.run([['224.0.0.1', 7]])\n"
                  "}).then((run) => {\n"
                  "  // The same through the library the module finds by itself.\n"
                  "  if (run.targets[0].status_name !== 'PROBE_ERR_NOT_UNICAST') throw new Error('default')\n"
                  "})\n")
    run_checked("the installed Node.js module"
                ${CMAKE_COMMAND} -E env --unset=SORVANE_LIBRARY NODE_PATH=${NODE_MODULES}
                ${NODE} -e "${script}" ${PREFIX})

elseif(STEP STREQUAL "deb")
    set(out ${WORK_DIR}/deb)
    file(REMOVE_RECURSE ${out})
    run_checked("cpack" ${CPACK} -G DEB --config ${CPACK_CONFIG} -B ${out})
    file(GLOB deb ${out}/*.deb)
    list(LENGTH deb count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "cpack made ${count} packages in ${out}: ${deb}")
    endif()
    execute_process(COMMAND ${LINTIAN} --no-cfg --allow-root ${deb} OUTPUT_VARIABLE report
                    ERROR_VARIABLE report)
    message(STATUS "lintian:\n${report}")
    # Clean: no error and no warning; the tags the package overrides carry
    # their reasons in its overrides file.
    if(report MATCHES "(^|\n)[EW]: ")
        message(FATAL_ERROR "lintian found errors or warnings in ${deb}")
    endif()
    execute_process(COMMAND ${DPKG_DEB} -f ${deb} Depends OUTPUT_VARIABLE depends)
    if(NOT depends MATCHES "libc6 \\(>= ")
        message(FATAL_ERROR "no dependencies from dpkg-shlibdeps: Depends: ${depends}")
    endif()
    set(root ${out}/root)
    run_checked("dpkg-deb -x" ${DPKG_DEB} -x ${deb} ${root})
    set(missing)
    foreach(f IN LISTS DEB_EXPECT)
        if(NOT EXISTS ${root}/${f})
            list(APPEND missing ${f})
        endif()
    endforeach()
    if(missing)
        message(FATAL_ERROR "not in the package: ${missing}")
    endif()
    # A systemd unit must start a program that the package holds.
    file(GLOB_RECURSE units ${root}/*.service)
    foreach(unit IN LISTS units)
        file(STRINGS ${unit} starts REGEX "^ExecStart=")
        foreach(start IN LISTS starts)
            string(REGEX REPLACE "^ExecStart=[-@:+!]*([^ ]+).*" "\\1" program "${start}")
            if(NOT EXISTS ${root}${program})
                message(FATAL_ERROR "${unit}: ${start}: ${program} is not in the package")
            endif()
        endforeach()
    endforeach()
    # The licence the package states is the one at the root of the source,
    # word for word.
    file(READ ${root}/usr/share/doc/sorvane/copyright copyright)
    file(READ ${LICENSE} licence)
    string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" licence "${licence}")
    string(REGEX REPLACE "[ \n]+" " " licence "${licence}")
    string(REGEX MATCH "\n\nLicense: Expat\n([^\n]|\n )*" stated "${copyright}")
    string(REGEX REPLACE "^\n\nLicense: Expat\n" "" stated "${stated}")
    string(REGEX REPLACE "\n \.\n" "\n" stated "${stated}")
    string(REGEX REPLACE "[ \n]+" " " stated "${stated}")
    string(STRIP "${licence}" licence)
    string(STRIP "${stated}" stated)
    if(NOT copyright MATCHES "\nFiles: \\*\nCopyright: [^\n]*\nLicense: Expat\n" OR
       NOT stated STREQUAL licence)
        message(FATAL_ERROR "the package's copyright does not state LICENSE's MIT (Expat) "
                            "licence for its files:\n${copyright}")
    endif()
    run_tools(${root}/usr)
    check_python_module(${root}/usr)

else()
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
