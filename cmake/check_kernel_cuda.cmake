# Run by CTest: kernel.cu builds with the device's own compiler flags, and
# with the feature switches in DEFINES (optional).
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
