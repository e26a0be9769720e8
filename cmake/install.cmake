# Install rules: the programs into bin/, their manual pages into share/man/man1/ (man/), README
# and LICENSE into share/doc/tilejoin/. The tilekit library and its headers stay internal.
install(TARGETS ${TILEJOIN_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
