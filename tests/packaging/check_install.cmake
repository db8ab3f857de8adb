# Drives the packaging tests: cmake -DSTEP=<step> -DPREFIX=<dir> ... -P check_install.cmake
#
#   STEP=install    install BUILD_DIR into PREFIX (fresh) and check that every
#                   file of EXPECT exists and every entry of SYMLINKS is a link
#   STEP=cmake      configure and build consumer/ with find_package(sorvane)
#                   against PREFIX (TOOLCHAIN for a cross build), then run it
#                   (through EMULATOR, with the DLL from PREFIX/bin next to it)
#   STEP=pkgconfig  compile consumer/consumer.c with CC and the flags pkg-config
#                   gives for PREFIX's sorvane.pc, then run it
#   STEP=python     import the installed Python module and run it against the
#                   installed library, with nothing pointing at either
cmake_minimum_required(VERSION 3.25)

set(consumer_src ${CMAKE_CURRENT_LIST_DIR}/consumer)

function(run_checked what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
    endif()
endfunction()

if(STEP STREQUAL "install")
    file(REMOVE_RECURSE ${PREFIX})
    run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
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

elseif(STEP STREQUAL "cmake")
    set(work ${WORK_DIR}/cmake-consumer)
    file(REMOVE_RECURSE ${work})
    set(configure ${CMAKE_COMMAND} -S ${consumer_src} -B ${work} -G ${GENERATOR}
                  -DCMAKE_PREFIX_PATH=${PREFIX})
    if(MAKE_PROGRAM)
        list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
    endif()
    if(TOOLCHAIN)
        # A cross build searches packages only below the toolchain's root, so
        # the package directory is named as a cross host would name it.
        list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
             -Dsorvane_DIR=${PREFIX}/${PACKAGE_DIR})
    endif()
    run_checked("configuring the consumer" ${configure})
    run_checked("building the consumer" ${CMAKE_COMMAND} --build ${work})
    if(EMULATOR)
        file(COPY ${PREFIX}/bin/sorvane.dll DESTINATION ${work})
        run_checked("running the consumer" ${EMULATOR} ${work}/consumer.exe)
    else()
        run_checked("running the consumer" ${work}/consumer)
    endif()

elseif(STEP STREQUAL "pkgconfig")
    set(work ${WORK_DIR}/pkgconfig-consumer)
    file(REMOVE_RECURSE ${work})
    file(MAKE_DIRECTORY ${work})
    set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${PKGCONFIG_DIR})
    unset(ENV{PKG_CONFIG_LIBDIR})
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs sorvane RESULT_VARIABLE rc
                    OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config found no sorvane in ${PREFIX}/${PKGCONFIG_DIR}: ${err}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run_checked("compiling with pkg-config flags"
                ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror ${consumer_src}/consumer.c
                ${flags} -o ${work}/consumer)
    execute_process(COMMAND ${PKG_CONFIG} --variable=libdir sorvane
                    OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
    run_checked("running the consumer"
                ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${work}/consumer)

elseif(STEP STREQUAL "python")
    set(script "import sorvane, sys\n"
               "lib = sorvane.Library()\n"
               "assert lib.path.startswith(sys.argv[1]), lib.path\n"
               "run = sorvane.run([('255.255.255.255', 7)], library=lib)\n"
               "assert run.status_name == 'PROBE_ERR_NO_TARGETS', run\n"
               "assert run.targets[0].status_name == 'PROBE_ERR_UNRESOLVED', run\n")
    run_checked("the installed Python module"
                ${CMAKE_COMMAND} -E env --unset=SORVANE_LIBRARY --unset=PYTHONPATH
                ${PYTHON} -B -c "${script}" ${PREFIX}/${LIBDIR}
                WORKING_DIRECTORY ${PREFIX}/${PYTHON_DIR})

else()
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
