# Run by CTest: kernel.cu builds with the device's own compiler flags, and
# with the feature switches in DEFINES (optional). It stops at unoptimised
# PTX: the front end sees all of the code in seconds, while the optimiser
# and the machine-code step take minutes per architecture and run where the
# shipped cubins are built (kernel/CMakeLists.txt). With CHECK_SYMBOLS set,
# the module must also declare the six entries and the globals the device
# looks up by name, unmangled and at their sizes.
if(NOT EXISTS ${NVCC})
  message("no CUDA compiler at ${NVCC}: skipped")
  return()
endif()
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND ${NVCC} -arch=sm_75 -ptx -Xcicc -O0 -m64 --use_fast_math -DNVCC -D__KERNEL_CUDA_VERSION__=130 ${DEFINES}
          -I${KERNEL_DIR} -o ${OUT_DIR}/kernel_sm_75.ptx ${KERNEL_DIR}/kernels/cuda/kernel.cu
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kernel.cu does not build:\n${out}${err}")
endif()
message("kernel.cu builds for sm_75 ${DEFINES}")

if(NOT CHECK_SYMBOLS)
  return()
endif()
file(READ ${OUT_DIR}/kernel_sm_75.ptx ptx)
set(expected
  "\n.const .align 16 .b8 __data[1408];"
  "\n.global .align 8 .u64 __bindless_mapping;")
foreach(entry path_trace branched_path_trace convert_to_byte convert_to_half_float shader bake)
  list(APPEND expected "\n.visible .entry kernel_cuda_${entry}(")
endforeach()
file(READ ${KERNEL_DIR}/kernel_arrays.h arrays_header)
string(REGEX MATCHALL "KERNEL_ARRAY\\([^,()]+, *[a-z0-9_]+\\)" array_entries "${arrays_header}")
foreach(entry IN LISTS array_entries)
  string(REGEX REPLACE "KERNEL_ARRAY\\([^,()]+, *([a-z0-9_]+)\\)" "\n.global .align 8 .u64 __\\1;"
         entry "${entry}")
  list(APPEND expected "${entry}")
endforeach()
list(LENGTH expected count)
set(missing "")
foreach(want IN LISTS expected)
  string(FIND "${ptx}" "${want}" at)
  if(at EQUAL -1)
    string(STRIP "${want}" want)
    list(APPEND missing "${want}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the module lacks: ${missing}")
endif()
message("the module declares all ${count} entries and globals unmangled")
