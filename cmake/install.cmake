# Install rules: the programs into bin/, their manual pages into share/man/man1/ (made in man/),
# README and LICENSE into share/doc/tilejoin/. The tilekit library and its headers stay internal.
# TILEJOIN_INSTALLED_PROGRAMS: the programs of this build, tilebatch among them where it is built
# (only where its libraries are found); the packages hold the same.
set(TILEJOIN_INSTALLED_PROGRAMS ${TILEJOIN_PROGRAMS})
if(TARGET tilebatch AND NOT tilebatch IN_LIST TILEJOIN_INSTALLED_PROGRAMS)
  list(APPEND TILEJOIN_INSTALLED_PROGRAMS tilebatch)
endif()
install(TARGETS ${TILEJOIN_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program IN LISTS TILEJOIN_INSTALLED_PROGRAMS)
  install(FILES ${TILEJOIN_MAN_PAGE_${program}} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
