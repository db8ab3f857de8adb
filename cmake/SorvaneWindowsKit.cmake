# What a Windows developer takes away from a Windows build:
#
#   lib/sorvane.lib   an import library in the format Microsoft's linker
#                     reads (short import objects, as lib.exe makes them),
#                     made from src/sorvane.def; GNU ld reads it too
#   sorvane-<version>-windows-<x86|x64>.zip
#                     sorvane.dll, sorvane.lib, sorvane.def, sorvane.h, the
#                     tools, the C# binding (Sorvane.Net.dll and its XML
#                     documentation), LICENSE and a README for Windows
#                     developers, in one folder, so the tools find the DLL
#                     beside them
#
# llvm-dlltool, not mingw's dlltool: on x86 the latter's import objects carry
# no safe-exception-handler mark, and a linker that makes /SAFESEH images
# (the default of Microsoft's and LLVM's for x86) refuses them.
if(NOT WIN32)
    return()
endif()
include(GNUInstallDirs)

find_program(SORVANE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(SORVANE_DLLTOOL_MACHINE i386:x86-64)
    set(SORVANE_WINDOWS_ARCH x64)
else()
    set(SORVANE_DLLTOOL_MACHINE i386)
    set(SORVANE_WINDOWS_ARCH x86)
endif()

set(SORVANE_DEF ${PROJECT_SOURCE_DIR}/src/sorvane.def)
set(SORVANE_IMPORT_LIBRARY ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/sorvane.lib)
add_custom_command(OUTPUT ${SORVANE_IMPORT_LIBRARY}
                   COMMAND ${SORVANE_LLVM_DLLTOOL} -m ${SORVANE_DLLTOOL_MACHINE} -d ${SORVANE_DEF}
                           -D sorvane.dll -l ${SORVANE_IMPORT_LIBRARY}
                   DEPENDS ${SORVANE_DEF}
                   COMMENT "Import library sorvane.lib (${SORVANE_DLLTOOL_MACHINE})")
add_custom_target(sorvane_import_library ALL DEPENDS ${SORVANE_IMPORT_LIBRARY})
install(FILES ${SORVANE_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The zip: staged afresh in one folder, stripped of debugging information,
# then packed by CMake itself.
set(SORVANE_KIT_NAME sorvane-${PROJECT_VERSION}-windows-${SORVANE_WINDOWS_ARCH})
set(SORVANE_KIT_ZIP ${CMAKE_BINARY_DIR}/${SORVANE_KIT_NAME}.zip)
set(stage ${CMAKE_BINARY_DIR}/kit)
set(kit_files $<TARGET_FILE:sorvane> ${SORVANE_IMPORT_LIBRARY} ${SORVANE_DEF}
              ${PROJECT_SOURCE_DIR}/include/sorvane.h
              ${PROJECT_SOURCE_DIR}/cmake/windows/README.md ${PROJECT_SOURCE_DIR}/LICENSE)
set(kit_depends sorvane sorvane_import_library ${SORVANE_DEF} ${PROJECT_SOURCE_DIR}/include/sorvane.h
                ${PROJECT_SOURCE_DIR}/cmake/windows/README.md ${PROJECT_SOURCE_DIR}/LICENSE)
set(kit_binaries ${stage}/${SORVANE_KIT_NAME}/sorvane.dll)
foreach(tool sorvane-probe sorvane-echo)
    if(TARGET ${tool})
        list(APPEND kit_files $<TARGET_FILE:${tool}>)
        list(APPEND kit_depends ${tool})
        list(APPEND kit_binaries ${stage}/${SORVANE_KIT_NAME}/${tool}.exe)
    endif()
endforeach()
# The C# binding, where Mono's mcs builds it (bindings/csharp): the managed
# Sorvane.Net.dll, for 32- and 64-bit processes alike, and its XML
# documentation, beside the native sorvane.dll.
find_program(SORVANE_MCS NAMES mcs)
if(SORVANE_MCS)
    set(SORVANE_KIT_CSHARP ${CMAKE_BINARY_DIR}/bindings/csharp/Sorvane.Net.dll
                           ${CMAKE_BINARY_DIR}/bindings/csharp/Sorvane.Net.xml)
    list(APPEND kit_files ${SORVANE_KIT_CSHARP})
    list(APPEND kit_depends sorvane_csharp_assembly ${SORVANE_KIT_CSHARP})
endif()
add_custom_command(OUTPUT ${SORVANE_KIT_ZIP}
                   COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}/${SORVANE_KIT_NAME} ${SORVANE_KIT_ZIP}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/${SORVANE_KIT_NAME}
                   COMMAND ${CMAKE_COMMAND} -E copy ${kit_files} ${stage}/${SORVANE_KIT_NAME}
                   # The build's debugging information stays in the build.
                   COMMAND ${CMAKE_STRIP} --strip-debug ${kit_binaries}
                   COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf
                           ${SORVANE_KIT_ZIP} --format=zip ${SORVANE_KIT_NAME}
                   DEPENDS ${kit_depends}
                   COMMENT "Windows developer kit ${SORVANE_KIT_NAME}.zip")
add_custom_target(sorvane_windows_kit ALL DEPENDS ${SORVANE_KIT_ZIP})
