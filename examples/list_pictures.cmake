# Prints the pictures the demo wrote: cmake -D DIRECTORY=<dir> -P list_pictures.cmake
file(GLOB pictures RELATIVE ${DIRECTORY} ${DIRECTORY}/*+*.bmp)
# Sorted without the suffix, so that each run's single-layer pictures come before its merged one.
list(TRANSFORM pictures REPLACE "\\.bmp$" "")
list(SORT pictures)
set(text "Pictures written to ${DIRECTORY}:")
foreach(picture IN LISTS pictures)
  string(APPEND text "\n  ${picture}.bmp")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${text}")
