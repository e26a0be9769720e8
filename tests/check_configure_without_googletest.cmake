# Configures the project in SCRATCH (generator GENERATOR) as on a machine without GoogleTest: a
# plain configure must succeed and say the tests are not built and how to enable them, and one
# that asks for the tests must fail, saying what is missing.
function(configure_hidden name expected_status output_variable)
  file(REMOVE_RECURSE ${SCRATCH}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH}/${name} -G ${GENERATOR}
                          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected_status STREQUAL "success" AND NOT status EQUAL 0)
    message(FATAL_ERROR "configure ${name} failed (${status}):\n${out}${err}")
  elseif(expected_status STREQUAL "failure" AND status EQUAL 0)
    message(FATAL_ERROR "configure ${name} succeeded without GoogleTest:\n${out}${err}")
  endif()
  set(${output_variable} "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_text text pattern)
  string(REGEX REPLACE "[ \n]+" " " flat "${text}")
  if(NOT flat MATCHES "${pattern}")
    message(FATAL_ERROR "configure output lacks '${pattern}':\n${text}")
  endif()
endfunction()

configure_hidden(plain success plain_output)
expect_text("${plain_output}" "Tests: not built, GoogleTest not found")
expect_text("${plain_output}" "-DTILEJOIN_TESTS=ON")
if(NOT EXISTS ${SCRATCH}/plain/tilejoin OR EXISTS ${SCRATCH}/plain/tests)
  message(FATAL_ERROR "the plain configure should set up the programs and not the tests")
endif()

configure_hidden(required failure required_output -DTILEJOIN_TESTS=ON)
expect_text("${required_output}" "TILEJOIN_TESTS is ON but GoogleTest not found")

file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "configures without GoogleTest as expected")
