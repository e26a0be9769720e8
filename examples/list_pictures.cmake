# Prints the pictures the demo wrote: cmake -D DIRECTORY=<dir> -P list_pictures.cmake
# The programs' BMP pictures in the folder, then tilebatch's PNG pictures in png/ when it ran.
set(text "Pictures written to ${DIRECTORY}:")
foreach(pattern IN ITEMS "*+*.bmp" "png/*+*.png")
  file(GLOB pictures RELATIVE ${DIRECTORY} ${DIRECTORY}/${pattern})
  # Sorted without the suffix, so that each run's single-layer pictures come before its merged one.
  list(TRANSFORM pictures REPLACE "\\.(bmp|png)$" "")
  list(SORT pictures)
  string(REGEX REPLACE "^.*\\." "." suffix "${pattern}")
  foreach(picture IN LISTS pictures)
    string(APPEND text "\n  ${picture}${suffix}")
  endforeach()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${text}")
