# Warning and sanitizer settings shared by every target of the project.
add_library(tilejoin_options INTERFACE)
target_compile_options(tilejoin_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  $<$<BOOL:${TILEJOIN_WERROR}>:-Werror>)

if(TILEJOIN_SANITIZE)
  target_compile_options(tilejoin_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tilejoin_options INTERFACE -fsanitize=address,undefined)
endif()

# libFuzzer's coverage instrumentation for every target; the fuzz targets link the fuzzer itself.
if(TILEJOIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TILEJOIN_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(tilejoin_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
