# Helpers shared by every folder's CMakeLists.txt.

# Warnings as errors for our own code only; third-party headers come in as SYSTEM.
add_library(xelvo_warnings INTERFACE)
target_compile_options(xelvo_warnings INTERFACE -Wall -Wextra -Werror)

# Every unit test binary hangs off this target, so a preset can build just the unit tests.
add_custom_target(unit-tests)

# xelvo_add_unit_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# Builds one GoogleTest binary and registers its tests with CTest under the label "unit".
function(xelvo_add_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                        xelvo_warnings)
  target_compile_definitions(${name} PRIVATE XELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             XELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS unit TIMEOUT ${ARG_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
  add_dependencies(unit-tests ${name})
endfunction()

# xelvo_add_layer(<target> LINKS <targets...>): the static library of one source folder, every
# *.cpp in it. A folder links only the layers below it, so code that reaches up the layers
# does not link.
function(xelvo_add_layer name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE xelvo_warnings)
endfunction()
