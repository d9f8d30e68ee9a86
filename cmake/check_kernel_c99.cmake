# Run by CTest: every kernel header must compile as plain C99 after the CPU
# compat header, since the GPU forms of the kernel are C. The other compat
# headers use their own compilers' built-ins and are left out.
file(GLOB_RECURSE headers "${SOURCE_DIR}/kernel/*.h")
list(FILTER headers EXCLUDE REGEX "/compat/compat_(opencl|cuda)\\.h$")
# The CPU builds' host side is C++.
list(FILTER headers EXCLUDE REGEX "/kernel/cpu/")
set(failed 0)
foreach(header ${headers})
  execute_process(
    COMMAND ${C_COMPILER} -x c -std=c99 -fsyntax-only -I${SOURCE_DIR}
            -include ${SOURCE_DIR}/kernel/compat/compat_cpu.h ${header}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message("${header} is not C99:\n${err}")
    set(failed 1)
  endif()
endforeach()
list(LENGTH headers count)
if(failed)
  message(FATAL_ERROR "kernel headers failed the C99 check")
endif()
message("${count} kernel headers compile as C99")
