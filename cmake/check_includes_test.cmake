# The include check on small trees of two parts: it passes a tree that keeps to its rules and
# fails, naming the line, each kind of include a part may not have.
#
#   cmake -DCHECK=<check_includes.cmake> -DWORK=<scratch folder> -P check_includes_test.cmake
cmake_minimum_required(VERSION 3.25)
set(failures "")
# Each case: the name, the include line put into core/x.cpp, and the text the check must print
# ("" for a tree the check passes).
set(cases
  "a header of its own part|#include \"tilekit/core/y.h\"|"
  "a header beside it|#include \"y.h\"|"
  "a standard library header|#include <vector>|"
  "a header of a part it may not include|#include \"tilekit/top/z.h\"|core/x.cpp: includes tilekit/top/z.h, and core may include only core"
  "a system header|#  include <unistd.h>|core/x.cpp: includes the system header <unistd.h>"
  "a stream header|#include <fstream>|core/x.cpp: includes <fstream>, a file or stream header"
  "a quoted header that is not beside it|#include \"elsewhere.h\"|core/x.cpp: includes \"elsewhere.h\", which is not a header of core")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 line)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 2)
    list(GET fields 2 expected)
  endif()
  set(root "${WORK}/tree")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/core/README.md" "# core\n\nMay include: core. Standard library headers only; no system, file or stream header.\n")
  file(WRITE "${root}/core/y.h" "#pragma once\n")
  file(WRITE "${root}/core/x.cpp" "// x\n${line}\n")
  file(WRITE "${root}/top/README.md" "# top\n\nMay include: core, top. System headers allowed.\n")
  file(WRITE "${root}/top/z.h" "#pragma once\n#include <unistd.h>\n#include \"tilekit/core/y.h\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "${name}: refused, expected to pass:\n${out}\n")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "${name}: passed, expected to fail with \"${expected}\"\n")
  else()
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "${name}: failed without \"${expected}\":\n${out}\n")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}/tree")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
