# Makes a manual page from its scdoc source, with a fixed date:
#   cmake -DSCDOC=<scdoc> -DDATE_EPOCH=<seconds> -DSOURCE=<page.1.scd> -DOUTPUT=<page.1> -P scdoc.cmake
# @PROJECT_VERSION@ in the source (the footer of its first line) becomes the version of the
# project() call of the top CMakeLists.txt, or -DVERSION=<version> where given.
# With -DCOMMITTED=<page.1> it then fails unless the committed page equals the one just made.
set(ENV{SOURCE_DATE_EPOCH} ${DATE_EPOCH})
if(NOT DEFINED VERSION)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt project_line REGEX "^project\\(" LIMIT_COUNT 1)
  if(NOT project_line MATCHES "VERSION ([0-9][0-9.]*)")
    message(FATAL_ERROR "no project(... VERSION x.y.z ...) in ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt")
  endif()
  set(VERSION ${CMAKE_MATCH_1})
endif()
set(PROJECT_VERSION ${VERSION})
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
file(READ ${SOURCE} source_text)
string(CONFIGURE "${source_text}" source_text @ONLY)
file(WRITE ${OUTPUT}.source.tmp "${source_text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.source.tmp OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE result)
file(REMOVE ${OUTPUT}.source.tmp)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${result}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})

if(DEFINED COMMITTED)
  file(READ ${OUTPUT} made)
  file(READ ${COMMITTED} committed)
  if(NOT made STREQUAL committed)
    message(FATAL_ERROR "${COMMITTED} is not what scdoc makes of ${SOURCE}; update it with\n"
                        "  cp ${OUTPUT} ${COMMITTED}")
  endif()
endif()
