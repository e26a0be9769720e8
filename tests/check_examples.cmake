# Regenerates the example data into OUT with GENERATOR (run through EMULATOR, if given) and fails
# unless every file equals the committed copy in EXPECTED, so the generator and the bundled files
# cannot drift apart.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${EMULATOR} ${GENERATOR} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_examples failed: ${status}")
endif()
file(GLOB generated RELATIVE ${OUT} ${OUT}/*)
if(NOT generated)
  message(FATAL_ERROR "make_examples wrote nothing")
endif()
foreach(name IN LISTS generated)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name} ${EXPECTED}/${name}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "examples/${name} differs from what make_examples writes")
  endif()
endforeach()
message(STATUS "examples up to date: ${generated}")
