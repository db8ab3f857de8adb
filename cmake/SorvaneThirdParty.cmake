# The header-only libraries the tools use, as interface targets:
#   sorvane_cli11  CLI11 (command lines)
#   sorvane_json   nlohmann/json
# Debian installs both in /usr/include. Their packages' own CMake targets would
# put all of /usr/include on the include path, where the cross build would
# pick up the host's C library headers instead of mingw's. So each library's
# own directory is linked into a staging directory of its own that holds
# nothing else, and only that directory goes on the include path, on both
# builds.

# Finds HEADER under /usr/include (never under the cross build's root), links
# its top directory into build/third-party-include/TARGET and gives TARGET.
function(sorvane_stage_header_library target header)
    string(TOUPPER ${target} variable)
    set(staging ${PROJECT_BINARY_DIR}/third-party-include/${target})
    find_path(${variable}_DIR ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
    if(NOT ${variable}_DIR)
        message(FATAL_ERROR "${header} not found in /usr/include: run scripts/install-deps.sh "
                            "(or set ${variable}_DIR to the directory that holds ${header})")
    endif()
    string(REGEX REPLACE "/.*" "" top ${header})
    file(MAKE_DIRECTORY ${staging})
    file(CREATE_LINK ${${variable}_DIR}/${top} ${staging}/${top} SYMBOLIC)
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${staging})
endfunction()

sorvane_stage_header_library(sorvane_cli11 CLI/CLI.hpp)
sorvane_stage_header_library(sorvane_json nlohmann/json.hpp)
