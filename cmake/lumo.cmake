# Compiler flags travel on interface targets, so that one library (a kernel
# instruction-set build, say) can add flags of its own without touching the rest.
add_library(lumo_warnings INTERFACE)
target_compile_options(lumo_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# Layout, RGBM coding, constant folding and the kernel must give the same bits
# everywhere: no fused multiply-add contraction and no fast-math reassociation.
# Public to every consumer, since inline code in headers is compiled there too.
add_library(lumo_fp INTERFACE)
target_compile_options(lumo_fp INTERFACE -ffp-contract=off -fno-fast-math)

# Assertion lines and logs name files relative to the source root, not the
# build machine's checkout.
add_library(lumo_source_paths INTERFACE)
target_compile_options(lumo_source_paths INTERFACE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

add_library(lumo_flags INTERFACE)
target_link_libraries(lumo_flags INTERFACE lumo_warnings lumo_fp lumo_source_paths)

# Test code keeps line tables only: full debug information for the many
# small test files is almost half their compile time, and a failing test
# still gets file and line in its backtrace.
add_library(lumo_test_flags INTERFACE)
target_compile_options(lumo_test_flags INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)

# One library per source folder. Sources are globbed so that adding a file
# needs no CMake edit; a folder with no sources yet is an interface library.
function(lumo_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;GLOB;EXCLUDE" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB *.cpp)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_GLOB})
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} lumo_flags)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} lumo_flags)
  endif()
endfunction()

# One test executable per source folder (linking 40 small ones cost most of
# the build); CTest still discovers and runs every test on its own.
function(lumo_folder_tests folder)
  # EXCLUDE: a gtest filter of tests that the folder registers itself.
  cmake_parse_arguments(ARG "" "TIMEOUT;EXCLUDE" "DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" stem ${folder})
  set(target test_${stem})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} lumo_test_common lumo_flags
    lumo_test_flags GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # The OpenCL runtime is not instrumented: sanitizer runs keep to the
  # tables and leave the driver alone.
  set(env_property)
  if(LUMO_SANITIZE OR LUMO_TSAN)
    set(env_property ENVIRONMENT VELTRA_OPENCL_TEST=NONE)
  endif()
  set(filter_option)
  if(ARG_EXCLUDE)
    set(filter_option TEST_FILTER "-${ARG_EXCLUDE}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter_option}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS gtest ${env_property})
endfunction()
