# cmake -DSOURCE_DIR=<bindings/node> -DLIBRARY=<libsorvane.so> -DLICENSE=<LICENSE>
#       -DSTAGE=<dir> -DOUT=<dir> -DNPM=<npm> [-DSTRIP=<strip>]
#       [-DWIN32_IA32_DLL=<sorvane.dll>] [-DWIN32_X64_DLL=<sorvane.dll>] -P pack.cmake
# Stages the npm package (sorvane.js, package.json, README.md, LICENSE and the
# native library under native/<platform>-<arch>/, where the module looks for
# it first) and packs it with `npm pack` into OUT/sorvane-<version>.tgz. The
# Windows DLLs, when given, go into native/win32-ia32 and native/win32-x64,
# so that one package serves both pointer sizes there. Nothing is fetched.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/native/linux-x64 ${OUT})
file(COPY ${SOURCE_DIR}/sorvane.js ${SOURCE_DIR}/package.json ${SOURCE_DIR}/README.md ${LICENSE}
     DESTINATION ${STAGE})
file(COPY_FILE ${LIBRARY} ${STAGE}/native/linux-x64/libsorvane.so.0)
set(binaries ${STAGE}/native/linux-x64/libsorvane.so.0)
foreach(arch ia32 x64)
    string(TOUPPER "${arch}" upper)
    set(dll ${WIN32_${upper}_DLL})
    if(dll)
        file(MAKE_DIRECTORY ${STAGE}/native/win32-${arch})
        file(COPY_FILE ${dll} ${STAGE}/native/win32-${arch}/sorvane.dll)
    endif()
endforeach()
if(STRIP)
    execute_process(COMMAND ${STRIP} --strip-debug ${binaries} COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${NPM} pack --silent --pack-destination ${OUT}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE packed)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm pack failed (${rc}) in ${STAGE}")
endif()
message(STATUS "packed ${OUT}/${packed}")
