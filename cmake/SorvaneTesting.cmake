# Test helpers shared by tests/, tools/ and bindings/.
# GoogleTest, as GTest::gtest and GTest::gtest_main. Natively the installed
# package (Debian's libgtest-dev). The cross build has no installed GoogleTest
# for mingw, so it compiles GoogleTest's sources (Debian's googletest package)
# with its own toolchain.
if(CMAKE_CROSSCOMPILING)
    set(SORVANE_GOOGLETEST_SOURCE_DIR /usr/src/googletest
        CACHE PATH "GoogleTest's sources, compiled into the cross build's tests")
    if(NOT EXISTS ${SORVANE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest's sources not found in ${SORVANE_GOOGLETEST_SOURCE_DIR}: "
                            "install Debian's googletest package (scripts/install-deps.sh) or "
                            "set SORVANE_GOOGLETEST_SOURCE_DIR")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${SORVANE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
    find_package(GTest REQUIRED)
endif()

include(GoogleTest)

# Under Wine one wineserver is kept alive for the whole ctest run, so each test
# process starts in a fraction of a second.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME wine_server_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --server-start)
    set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine_server)
    add_test(NAME wine_server_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --server-stop)
    set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server)
endif()

# Marks a test as needing the wineserver on the Windows build, beside any
# fixture it needs already.
function(sorvane_test_properties test)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED wine_server)
    endif()
endfunction()

# Tests whose assertions are times or rates (round trips against a known
# delay, a ranking by delay, a flood that must be read before the replies
# arrive) run alone: on a machine with two cores, eight tests at a time show
# up in their figures. ctest starts them when nothing else runs.
function(sorvane_run_alone)
    set_tests_properties(${ARGN} PROPERTIES RUN_SERIAL TRUE)
endfunction()

# A GoogleTest binary linked against the static core. Natively every test
# case is its own CTest test; under Wine the whole binary is one test, since
# each process start costs time. LABELS and TIMEOUT apply to either; natively
# the labels go to every test of the calling directory. ALONE: under Wine the
# binary runs alone (sorvane_run_alone), since every Wine process shares one
# wineserver and the others' load shows in its times there most of all;
# natively its cases, short processes of their own, still run side by side,
# which keeps the fast loop fast.
function(sorvane_gtest name)
    cmake_parse_arguments(ARG "ALONE" "TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE sorvane_core sorvane_test_support GTest::gtest
                                          GTest::gtest_main ${ARG_LIBS})
    sorvane_strict(${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    if(CMAKE_CROSSCOMPILING)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "windows;${ARG_LABELS}")
        sorvane_test_properties(${name})
        if(ARG_ALONE)
            sorvane_run_alone(${name})
        endif()
    else()
        # Discovered tests cannot take a list of labels through PROPERTIES
        # (it is written out unquoted), so the suite's labels go on the
        # directory, which gives them to every test in it. NO_PRETTY_VALUES:
        # the cases are named, and their values would otherwise be appended
        # to each test's name as bytes, pointers among them.
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                             PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS linux)
        if(ARG_LABELS)
            set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
        endif()
    endif()
endfunction()

