# Whether the tests are built. TILEJOIN_TESTS is AUTO (the default: when GoogleTest and stb_image
# are found), ON (they are required: configuring fails without them) or OFF. Sets
# tilejoin_build_tests; the programs never depend on it.
set(TILEJOIN_TESTS AUTO CACHE STRING "Build the tests: AUTO (when GoogleTest and stb_image are found), ON (required) or OFF")
set_property(CACHE TILEJOIN_TESTS PROPERTY STRINGS AUTO ON OFF)
# GoogleTest: the installed package, or built from its sources (cross builds, for which no
# installed copy exists; Debian's googletest package has them in /usr/src/googletest).
set(TILEJOIN_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build with the tests instead of the installed package")
# The BMP conformance folder (subfolders g, q and b) that bmpsuite_test reads; its cases skip
# when it is absent.
set(TILEJOIN_BMPSUITE_DIR "${PROJECT_SOURCE_DIR}/../shared/bmpsuite" CACHE PATH "BMP conformance folder for the tests")

set(tilejoin_build_tests OFF)
string(TOUPPER "${TILEJOIN_TESTS}" tilejoin_tests_choice)
if(tilejoin_tests_choice STREQUAL "AUTO" OR TILEJOIN_TESTS)
  set(tilejoin_tests_missing "")
  if(TILEJOIN_GTEST_SOURCE_DIR)
    if(NOT EXISTS "${TILEJOIN_GTEST_SOURCE_DIR}/CMakeLists.txt")
      list(APPEND tilejoin_tests_missing "GoogleTest sources in ${TILEJOIN_GTEST_SOURCE_DIR}")
    endif()
  else()
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
      list(APPEND tilejoin_tests_missing "GoogleTest")
    endif()
  endif()
  # stb_image (Debian libstb-dev) is the tests' independent decoder.
  find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb)
  if(NOT STB_INCLUDE_DIR)
    list(APPEND tilejoin_tests_missing "stb_image.h")
  endif()

  list(JOIN tilejoin_tests_missing " and " tilejoin_tests_lacking)
  set(tilejoin_tests_hint "Debian: apt-get install googletest libgtest-dev libstb-dev")
  if(tilejoin_tests_missing STREQUAL "")
    set(tilejoin_build_tests ON)
    message(STATUS "Tests: built")
  elseif(tilejoin_tests_choice STREQUAL "AUTO")
    message(STATUS "Tests: not built, ${tilejoin_tests_lacking} not found. To build them, install "
                   "GoogleTest and stb_image (${tilejoin_tests_hint}) and configure again, or "
                   "-DTILEJOIN_TESTS=ON to require them.")
  else()
    message(FATAL_ERROR "TILEJOIN_TESTS is ${TILEJOIN_TESTS} but ${tilejoin_tests_lacking} not found "
                        "(${tilejoin_tests_hint}); configure with -DTILEJOIN_TESTS=OFF to build without the tests.")
  endif()
else()
  message(STATUS "Tests: not built (TILEJOIN_TESTS is ${TILEJOIN_TESTS})")
endif()
