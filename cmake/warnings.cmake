# Compile and link settings shared by every target of the project: the warnings, the sanitizers
# and the fuzzer's coverage instrumentation, each an interface target of its own, and
# tilejoin_options, which carries them all; then the link settings of the programs.

# The warnings every source of the project is clean under.
add_library(tilejoin_warnings INTERFACE)
target_compile_options(tilejoin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wformat=2
  $<$<BOOL:${TILEJOIN_WERROR}>:-Werror>)

# AddressSanitizer and UndefinedBehaviorSanitizer, with TILEJOIN_SANITIZE.
add_library(tilejoin_sanitizers INTERFACE)
if(TILEJOIN_SANITIZE)
  target_compile_options(tilejoin_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tilejoin_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
# ThreadSanitizer, with TILEJOIN_SANITIZE_THREAD; it cannot share a build with AddressSanitizer.
if(TILEJOIN_SANITIZE_THREAD)
  if(TILEJOIN_SANITIZE)
    message(FATAL_ERROR "TILEJOIN_SANITIZE and TILEJOIN_SANITIZE_THREAD exclude each other")
  endif()
  target_compile_options(tilejoin_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tilejoin_sanitizers INTERFACE -fsanitize=thread)
endif()

# libFuzzer's coverage instrumentation for every target, with TILEJOIN_FUZZ; the fuzz targets
# link the fuzzer itself.
add_library(tilejoin_fuzz_coverage INTERFACE)
if(TILEJOIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TILEJOIN_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(tilejoin_fuzz_coverage INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Everything above, for the targets of the project.
add_library(tilejoin_options INTERFACE)
target_link_libraries(tilejoin_options INTERFACE tilejoin_warnings tilejoin_sanitizers tilejoin_fuzz_coverage)

# The programs carry the C++ runtime in themselves: loading and relocating the shared one costs
# more than a whole run on a small map. Sanitizer and fuzzing builds keep the shared runtime.
add_library(tilejoin_program_options INTERFACE)
if(TILEJOIN_STATIC_RUNTIME AND NOT MSVC AND NOT TILEJOIN_SANITIZE AND NOT TILEJOIN_SANITIZE_THREAD AND NOT TILEJOIN_FUZZ)
  target_link_options(tilejoin_program_options INTERFACE -static-libstdc++ -static-libgcc)
endif()
