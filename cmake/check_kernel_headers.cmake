# Every kernel header must compile on its own as C99: the GPU kernels are
# built from the same sources as C. Run as a test:
#   cmake -DC_COMPILER=<cc> -DSOURCE_DIR=<root> -P check_kernel_headers.cmake
file(GLOB_RECURSE headers "${SOURCE_DIR}/kernel/*.h")
if(NOT headers)
  message(FATAL_ERROR "no kernel headers under ${SOURCE_DIR}/kernel")
endif()
set(failed 0)
foreach(header ${headers})
  execute_process(
    COMMAND "${C_COMPILER}" -x c -std=c99 -fsyntax-only -I "${SOURCE_DIR}" "${header}"
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("${header} is not C99:\n${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "kernel headers failed the C99 check")
endif()
