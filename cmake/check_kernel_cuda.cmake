# Run by CTest: kernel.cu builds with the device's own compiler flags, and
# with the feature switches in DEFINES (optional). With CHECK_SYMBOLS set,
# the cubin must also export the globals the device looks up by name,
# unmangled and at their sizes.
if(NOT EXISTS ${NVCC})
  message("no CUDA compiler at ${NVCC}: skipped")
  return()
endif()
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND ${NVCC} -arch=sm_75 --cubin -m64 --use_fast_math -DNVCC -D__KERNEL_CUDA_VERSION__=130 ${DEFINES}
          -I${KERNEL_DIR} -o ${OUT_DIR}/kernel_sm_75.cubin ${KERNEL_DIR}/kernels/cuda/kernel.cu
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kernel.cu does not build:\n${out}${err}")
endif()
message("kernel.cu builds for sm_75 ${DEFINES}")

if(NOT CHECK_SYMBOLS)
  return()
endif()
execute_process(COMMAND readelf -sW ${OUT_DIR}/kernel_sm_75.cubin
  RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on the cubin:\n${err}")
endif()
# One line per symbol: "Num: Value Size Type Bind Vis Ndx Name".
string(REPLACE "\n" ";" lines "${symbols}")
set(objects "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +([0-9]+) +OBJECT +[A-Z]+ +[A-Z]+ +[0-9A-Z]+ +([^ ]+)$")
    list(APPEND objects "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
  endif()
endforeach()
file(READ ${KERNEL_DIR}/kernel_arrays.h arrays_header)
string(REGEX MATCHALL "KERNEL_ARRAY\\([^,()]+, *[a-z0-9_]+\\)" array_entries "${arrays_header}")
set(expected "__data=1408" "__bindless_mapping=8")
foreach(entry IN LISTS array_entries)
  string(REGEX REPLACE "KERNEL_ARRAY\\([^,()]+, *([a-z0-9_]+)\\)" "__\\1=8" entry "${entry}")
  list(APPEND expected "${entry}")
endforeach()
list(LENGTH expected count)
set(missing "")
foreach(want IN LISTS expected)
  list(FIND objects "${want}" at)
  if(at EQUAL -1)
    list(APPEND missing "${want}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "cubin lacks globals (name=bytes): ${missing}\nobjects found: ${objects}")
endif()
message("cubin exports all ${count} globals unmangled")
