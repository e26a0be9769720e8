# Makes a manual page from its scdoc source, with a fixed date:
#   cmake -DSCDOC=<scdoc> -DDATE_EPOCH=<seconds> -DSOURCE=<page.1.scd> -DOUTPUT=<page.1> -P scdoc.cmake
# With -DCOMMITTED=<page.1> it then fails unless the committed page equals the one just made.
set(ENV{SOURCE_DATE_EPOCH} ${DATE_EPOCH})
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE result)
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
