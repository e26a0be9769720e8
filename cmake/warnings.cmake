# Warning and sanitizer settings shared by every target of the project, and link settings of
# the programs.
add_library(tilejoin_options INTERFACE)
target_compile_options(tilejoin_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wformat=2
  $<$<BOOL:${TILEJOIN_WERROR}>:-Werror>)

if(TILEJOIN_SANITIZE)
  target_compile_options(tilejoin_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tilejoin_options INTERFACE -fsanitize=address,undefined)
endif()

# The programs carry the C++ runtime in themselves: loading and relocating the shared one costs
# more than a whole run on a small map. Sanitizer and fuzzing builds keep the shared runtime.
add_library(tilejoin_program_options INTERFACE)
if(TILEJOIN_STATIC_RUNTIME AND NOT MSVC AND NOT TILEJOIN_SANITIZE AND NOT TILEJOIN_FUZZ)
  target_link_options(tilejoin_program_options INTERFACE -static-libstdc++ -static-libgcc)
endif()


# libFuzzer's coverage instrumentation for every target; the fuzz targets link the fuzzer itself.
if(TILEJOIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TILEJOIN_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(tilejoin_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
