# CPack runs this for the Debian package after installing its files into the staging folder and
# before packing them: Debian wants the manual pages and the changelog gzipped, and the licence in
# the copyright file (in the machine-readable form) instead of a LICENSE beside the documents.
# gzip -9n leaves out the file's name and time, so that the package is the same on every build.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(docdir ${root}/${CPACK_TILEJOIN_DOCDIR})
if(NOT IS_DIRECTORY "${docdir}")
  message(FATAL_ERROR "no document folder ${docdir} in the package's staging folder")
endif()

file(GLOB pages ${root}/${CPACK_TILEJOIN_MANDIR}/man*/*.[1-9])
foreach(page IN LISTS pages)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The native package's only changelog: changelog.gz, in the format of a Debian changelog.
execute_process(COMMAND ${GZIP_EXECUTABLE} -9nc ${CPACK_TILEJOIN_CHANGELOG}
                OUTPUT_FILE ${docdir}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${CPACK_TILEJOIN_COPYRIGHT} ${docdir}/copyright)
file(CHMOD ${docdir}/changelog.gz ${docdir}/copyright
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE ${docdir}/LICENSE)
