# Run by CPack after it has installed into its staging tree and before it
# makes the .deb: adds /usr/share/doc/sorvane/{copyright,changelog.gz}, the
# tools' READMEs (/usr/share/doc/sorvane/TOOL/README.md) and the Prometheus
# examples (/usr/share/doc/sorvane/examples/prometheus/) and the lintian
# overrides (/usr/share/lintian/overrides/sorvane), and compresses the manual
# pages, as Debian packages ship them.
find_program(GZIP gzip REQUIRED)
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${doc})
foreach(f IN LISTS CPACK_SORVANE_DOC_FILES)
    file(COPY ${f} DESTINATION ${doc} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(entry IN LISTS CPACK_SORVANE_TOOL_READMES)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 tool)
    list(GET entry 1 readme)
    file(MAKE_DIRECTORY ${doc}/${tool})
    file(COPY ${readme} DESTINATION ${doc}/${tool} FILE_PERMISSIONS ${readable})
endforeach()
if(CPACK_SORVANE_PROMETHEUS_EXAMPLES)
    file(MAKE_DIRECTORY ${doc}/examples/prometheus)
    file(COPY ${CPACK_SORVANE_PROMETHEUS_EXAMPLES} DESTINATION ${doc}/examples/prometheus
         FILE_PERMISSIONS ${readable})
endif()
set(overrides ${root}/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
file(COPY_FILE ${CPACK_SORVANE_LINTIAN_OVERRIDES} ${overrides}/${CPACK_PACKAGE_NAME})
file(CHMOD ${overrides}/${CPACK_PACKAGE_NAME} PERMISSIONS ${readable})
file(GLOB_RECURSE compress LIST_DIRECTORIES false ${root}/share/man/*.[0-9] ${doc}/changelog)
foreach(f IN LISTS compress)
    execute_process(COMMAND ${GZIP} -9nf ${f} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip ${f} failed")
    endif()
endforeach()
