# Every kernel header must parse as C99 on its own (with the CPU compat
# header in front), since the GPU targets compile the kernel as C.
# Arguments: -DCC=<compiler> -DROOT=<source dir>.
file(GLOB_RECURSE headers ${ROOT}/kernel/*.h)
set(failed 0)
foreach(header ${headers})
  execute_process(
    COMMAND ${CC} -x c -std=c99 -Wall -Werror -fsyntax-only -I${ROOT}
            -include ${ROOT}/kernel/compat/compat_cpu.h ${header}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message("${header}: ${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "kernel headers are not plain C99")
endif()
