# cmake -DSOURCE_DIR=<bindings/node> -DDEST=<dir> -DNPM=<npm> -P install_modules.cmake
# Installs the binding's locked dependencies (koffi and its native package for
# this platform) into DEST/node_modules with `npm ci`, unless the same lock
# file was installed there already. Install scripts are not run: koffi's
# native code comes prebuilt in its platform package.
file(MAKE_DIRECTORY ${DEST})
set(stamp ${DEST}/node_modules/.sorvane-installed-lock)
file(READ ${SOURCE_DIR}/package-lock.json wanted)
if(EXISTS ${stamp})
    file(READ ${stamp} installed)
    if(installed STREQUAL wanted)
        message(STATUS "node_modules are up to date in ${DEST}")
        return()
    endif()
endif()
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/package-lock.json DESTINATION ${DEST})
execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund
                WORKING_DIRECTORY ${DEST} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc}) in ${DEST}")
endif()
file(WRITE ${stamp} "${wanted}")
