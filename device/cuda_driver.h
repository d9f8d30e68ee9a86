#ifndef DEVICE_CUDA_DRIVER_H
#define DEVICE_CUDA_DRIVER_H

/* The part of the CUDA driver API this program calls, declared from the
 * published API reference. The library is opened at run time, so these are
 * function-pointer slots filled by cuda_library_load(), named as the API
 * names the calls. */

#include <cstddef>
#include <string>
#include <vector>

namespace vlt {

typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;
typedef unsigned long long CUtexObject;
typedef struct CUctx_st *CUcontext;
typedef struct CUmod_st *CUmodule;
typedef struct CUfunc_st *CUfunction;
typedef struct CUarray_st *CUarray;
typedef struct CUtexref_st *CUtexref;
typedef struct CUstream_st *CUstream;
typedef struct CUgraphicsResource_st *CUgraphicsResource;

enum {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_INVALID_IMAGE = 200,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NOT_FOUND = 500,
};

/* Device attributes read by the device list and the capability report. */
enum CUdevice_attribute {
  CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1,
  CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT = 17,
  CU_DEVICE_ATTRIBUTE_PCI_BUS_ID = 33,
  CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID = 34,
  CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID = 50,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
};

enum CUfunction_attribute {
  CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0,
  CU_FUNC_ATTRIBUTE_NUM_REGS = 4,
};

enum CUfunc_cache {
  CU_FUNC_CACHE_PREFER_NONE = 0,
  CU_FUNC_CACHE_PREFER_SHARED = 1,
  CU_FUNC_CACHE_PREFER_L1 = 2,
  CU_FUNC_CACHE_PREFER_EQUAL = 3,
};

enum CUarray_format {
  CU_AD_FORMAT_UNSIGNED_INT8 = 0x01,
  CU_AD_FORMAT_UNSIGNED_INT16 = 0x02,
  CU_AD_FORMAT_UNSIGNED_INT32 = 0x03,
  CU_AD_FORMAT_SIGNED_INT8 = 0x08,
  CU_AD_FORMAT_SIGNED_INT16 = 0x09,
  CU_AD_FORMAT_SIGNED_INT32 = 0x0a,
  CU_AD_FORMAT_HALF = 0x10,
  CU_AD_FORMAT_FLOAT = 0x20,
};

enum CUaddress_mode {
  CU_TR_ADDRESS_MODE_WRAP = 0,
  CU_TR_ADDRESS_MODE_CLAMP = 1,
  CU_TR_ADDRESS_MODE_MIRROR = 2,
  CU_TR_ADDRESS_MODE_BORDER = 3,
};

enum CUfilter_mode {
  CU_TR_FILTER_MODE_POINT = 0,
  CU_TR_FILTER_MODE_LINEAR = 1,
};

enum CUmemorytype {
  CU_MEMORYTYPE_HOST = 1,
  CU_MEMORYTYPE_DEVICE = 2,
  CU_MEMORYTYPE_ARRAY = 3,
  CU_MEMORYTYPE_UNIFIED = 4,
};

enum CUresourcetype {
  CU_RESOURCE_TYPE_ARRAY = 0,
  CU_RESOURCE_TYPE_MIPMAPPED_ARRAY = 1,
  CU_RESOURCE_TYPE_LINEAR = 2,
  CU_RESOURCE_TYPE_PITCH2D = 3,
};

/* Texture reference and texture object flags. */
enum {
  CU_TRSF_READ_AS_INTEGER = 0x01,
  CU_TRSF_NORMALIZED_COORDINATES = 0x02,
};

typedef struct CUDA_ARRAY_DESCRIPTOR {
  size_t Width;
  size_t Height;
  CUarray_format Format;
  unsigned int NumChannels;
} CUDA_ARRAY_DESCRIPTOR;

typedef struct CUDA_ARRAY3D_DESCRIPTOR {
  size_t Width;
  size_t Height;
  size_t Depth;
  CUarray_format Format;
  unsigned int NumChannels;
  unsigned int Flags;
} CUDA_ARRAY3D_DESCRIPTOR;

typedef struct CUDA_MEMCPY2D {
  size_t srcXInBytes;
  size_t srcY;
  CUmemorytype srcMemoryType;
  const void *srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  size_t srcPitch;
  size_t dstXInBytes;
  size_t dstY;
  CUmemorytype dstMemoryType;
  void *dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  size_t dstPitch;
  size_t WidthInBytes;
  size_t Height;
} CUDA_MEMCPY2D;

typedef struct CUDA_MEMCPY3D {
  size_t srcXInBytes;
  size_t srcY;
  size_t srcZ;
  size_t srcLOD;
  CUmemorytype srcMemoryType;
  const void *srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  void *reserved0;
  size_t srcPitch;
  size_t srcHeight;
  size_t dstXInBytes;
  size_t dstY;
  size_t dstZ;
  size_t dstLOD;
  CUmemorytype dstMemoryType;
  void *dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  void *reserved1;
  size_t dstPitch;
  size_t dstHeight;
  size_t WidthInBytes;
  size_t Height;
  size_t Depth;
} CUDA_MEMCPY3D;

typedef struct CUDA_RESOURCE_DESC {
  CUresourcetype resType;
  union {
    struct {
      CUarray hArray;
    } array;
    struct {
      CUdeviceptr devPtr;
      CUarray_format format;
      unsigned int numChannels;
      size_t sizeInBytes;
    } linear;
    struct {
      CUdeviceptr devPtr;
      CUarray_format format;
      unsigned int numChannels;
      size_t width;
      size_t height;
      size_t pitchInBytes;
    } pitch2D;
    struct {
      int reserved[32];
    } reserved;
  } res;
  unsigned int flags;
} CUDA_RESOURCE_DESC;

typedef struct CUDA_TEXTURE_DESC {
  CUaddress_mode addressMode[3];
  CUfilter_mode filterMode;
  unsigned int flags;
  unsigned int maxAnisotropy;
  CUfilter_mode mipmapFilterMode;
  float mipmapLevelBias;
  float minMipmapLevelClamp;
  float maxMipmapLevelClamp;
  float borderColor[4];
  int reserved[12];
} CUDA_TEXTURE_DESC;

/* Every entry point the program calls, X(return, name, export, arguments).
 * Export is the library's symbol, which carries the ABI version suffix. */
#define CUDA_DRIVER_ENTRIES(X) \
  X(CUresult, cuInit, "cuInit", (unsigned int flags)) \
  X(CUresult, cuDeviceGet, "cuDeviceGet", (CUdevice * device, int ordinal)) \
  X(CUresult, cuDeviceGetCount, "cuDeviceGetCount", (int *count)) \
  X(CUresult, cuDeviceGetName, "cuDeviceGetName", (char *name, int len, CUdevice dev)) \
  X(CUresult, cuDeviceGetAttribute, "cuDeviceGetAttribute", \
    (int *value, CUdevice_attribute attrib, CUdevice dev)) \
  X(CUresult, cuDeviceComputeCapability, "cuDeviceComputeCapability", \
    (int *major, int *minor, CUdevice dev)) \
  X(CUresult, cuCtxCreate, "cuCtxCreate_v2", (CUcontext * ctx, unsigned int flags, CUdevice dev)) \
  X(CUresult, cuCtxDestroy, "cuCtxDestroy_v2", (CUcontext ctx)) \
  X(CUresult, cuCtxSetCurrent, "cuCtxSetCurrent", (CUcontext ctx)) \
  X(CUresult, cuCtxSynchronize, "cuCtxSynchronize", (void)) \
  X(CUresult, cuModuleLoadData, "cuModuleLoadData", (CUmodule * module, const void *image)) \
  X(CUresult, cuModuleGetFunction, "cuModuleGetFunction", \
    (CUfunction * func, CUmodule mod, const char *name)) \
  X(CUresult, cuModuleGetGlobal, "cuModuleGetGlobal_v2", \
    (CUdeviceptr * dptr, size_t *bytes, CUmodule mod, const char *name)) \
  X(CUresult, cuModuleGetTexRef, "cuModuleGetTexRef", \
    (CUtexref * tex_ref, CUmodule mod, const char *name)) \
  X(CUresult, cuMemAlloc, "cuMemAlloc_v2", (CUdeviceptr * dptr, size_t bytesize)) \
  X(CUresult, cuMemFree, "cuMemFree_v2", (CUdeviceptr dptr)) \
  X(CUresult, cuMemcpyHtoD, "cuMemcpyHtoD_v2", \
    (CUdeviceptr dst, const void *src, size_t bytes)) \
  X(CUresult, cuMemcpyDtoH, "cuMemcpyDtoH_v2", (void *dst, CUdeviceptr src, size_t bytes)) \
  X(CUresult, cuMemcpyHtoA, "cuMemcpyHtoA_v2", \
    (CUarray dst, size_t dst_offset, const void *src, size_t bytes)) \
  X(CUresult, cuMemcpy2D, "cuMemcpy2D_v2", (const CUDA_MEMCPY2D *copy)) \
  X(CUresult, cuMemcpy3D, "cuMemcpy3D_v2", (const CUDA_MEMCPY3D *copy)) \
  X(CUresult, cuMemsetD8, "cuMemsetD8_v2", (CUdeviceptr dst, unsigned char value, size_t n)) \
  X(CUresult, cuArrayCreate, "cuArrayCreate_v2", \
    (CUarray * array, const CUDA_ARRAY_DESCRIPTOR *desc)) \
  X(CUresult, cuArray3DCreate, "cuArray3DCreate_v2", \
    (CUarray * array, const CUDA_ARRAY3D_DESCRIPTOR *desc)) \
  X(CUresult, cuArrayDestroy, "cuArrayDestroy", (CUarray array)) \
  X(CUresult, cuTexRefSetArray, "cuTexRefSetArray", \
    (CUtexref tex_ref, CUarray array, unsigned int flags)) \
  X(CUresult, cuTexRefSetAddress, "cuTexRefSetAddress_v2", \
    (size_t * byte_offset, CUtexref tex_ref, CUdeviceptr dptr, size_t bytes)) \
  X(CUresult, cuTexRefSetFormat, "cuTexRefSetFormat", \
    (CUtexref tex_ref, CUarray_format format, int components)) \
  X(CUresult, cuTexRefSetAddressMode, "cuTexRefSetAddressMode", \
    (CUtexref tex_ref, int dim, CUaddress_mode mode)) \
  X(CUresult, cuTexRefSetFilterMode, "cuTexRefSetFilterMode", \
    (CUtexref tex_ref, CUfilter_mode mode)) \
  X(CUresult, cuTexRefSetFlags, "cuTexRefSetFlags", (CUtexref tex_ref, unsigned int flags)) \
  X(CUresult, cuTexObjectCreate, "cuTexObjectCreate", \
    (CUtexObject * tex_object, const CUDA_RESOURCE_DESC *res_desc, \
     const CUDA_TEXTURE_DESC *tex_desc, const void *view_desc)) \
  X(CUresult, cuTexObjectDestroy, "cuTexObjectDestroy", (CUtexObject tex_object)) \
  X(CUresult, cuFuncGetAttribute, "cuFuncGetAttribute", \
    (int *value, CUfunction_attribute attrib, CUfunction func)) \
  X(CUresult, cuFuncSetCacheConfig, "cuFuncSetCacheConfig", (CUfunction func, CUfunc_cache config)) \
  X(CUresult, cuLaunchKernel, "cuLaunchKernel", \
    (CUfunction f, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z, \
     unsigned int block_x, unsigned int block_y, unsigned int block_z, \
     unsigned int shared_bytes, CUstream stream, void **params, void **extra))

/* Display interoperation: only an interactive session with OpenGL calls
 * these, so a driver without them still loads. */
#define CUDA_DRIVER_GL_ENTRIES(X) \
  X(CUresult, cuGLCtxCreate, "cuGLCtxCreate_v2", \
    (CUcontext * ctx, unsigned int flags, CUdevice dev)) \
  X(CUresult, cuGraphicsGLRegisterBuffer, "cuGraphicsGLRegisterBuffer", \
    (CUgraphicsResource * resource, unsigned int buffer, unsigned int flags)) \
  X(CUresult, cuGraphicsMapResources, "cuGraphicsMapResources", \
    (unsigned int count, CUgraphicsResource *resources, CUstream stream)) \
  X(CUresult, cuGraphicsResourceGetMappedPointer, "cuGraphicsResourceGetMappedPointer_v2", \
    (CUdeviceptr * dptr, size_t *bytes, CUgraphicsResource resource)) \
  X(CUresult, cuGraphicsUnmapResources, "cuGraphicsUnmapResources", \
    (unsigned int count, CUgraphicsResource *resources, CUstream stream)) \
  X(CUresult, cuGraphicsUnregisterResource, "cuGraphicsUnregisterResource", \
    (CUgraphicsResource resource))

#define CUDA_DRIVER_SLOT(ret, name, export_name, args) extern ret(*name) args;
CUDA_DRIVER_ENTRIES(CUDA_DRIVER_SLOT)
CUDA_DRIVER_GL_ENTRIES(CUDA_DRIVER_SLOT)
#undef CUDA_DRIVER_SLOT

/* 0: driver loaded, version >= 4000 and every called entry point present;
 * -1: no driver, no version query, too old, or an entry point missing;
 * -2: the exit handler could not be registered. The first call decides. */
int cuda_library_load();
void cuda_library_unload();

/* Static text for a driver result code. */
const char *cuda_error_string(CUresult result);

/* An existing nvcc from cuda_compiler_search_list(), or "" for none. */
std::string cuda_compiler_path();
/* major * 10 + minor from "nvcc --version", 0 when unknown. */
int cuda_compiler_version();
/* "10.1" after the release marker -> 101; 0 for no marker or bad numbers. */
int cuda_compiler_version_from_text(const std::string &text);

/* Candidates in order: "$CUDA_BIN_PATH/nvcc", each PATH entry, then the
 * toolkit's default location. Tests replace it; empty restores it. */
std::vector<std::string> cuda_compiler_search_list();
void cuda_set_compiler_search_list(const std::vector<std::string> &list);

/* Runs argv[0] with exactly these arguments, never through a shell, and
 * returns its exit status (-1 when it did not run or was killed); standard
 * output and error are collected into output. */
int cuda_run_compiler(const std::vector<std::string> &argv, std::string *output);

/* Words of a flags text split at blanks (spaces and tabs), empty ones dropped. */
std::vector<std::string> cuda_split_flags(const std::string &text);

/* Compiles source into target with nvcc for sm_<major><minor>:
 * nvcc -arch=sm_XY --cubin source -o <temporary> flags..., then renames the
 * temporary to target, so a failed or interrupted compile never leaves a
 * file that a later run would take for a finished cubin. On failure returns
 * false with the message in error; the compiler's output is in output. */
bool cuda_compile_cubin(const std::string &nvcc, int major, int minor, const std::string &source,
                        const std::string &target, const std::vector<std::string> &flags,
                        std::string *output, std::string *error);

}  // namespace vlt

#endif /* DEVICE_CUDA_DRIVER_H */
