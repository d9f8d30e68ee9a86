// The stand-in driver itself: what it answers decides what the CUDA device
// tests prove, so its contexts, bounds, module reader and records are
// checked here first.

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "device/cuda_child.h"
#include "device/cuda_driver.h"
#include "kernel/kernel_arrays.h"

namespace {

using namespace vlt;

// RTLD_NOLOAD hands back a handle only if the library is already in the process, so this reads the
// records of the very driver the test has been calling and never loads a second one. An unloaded
// library or an unknown symbol gives an empty string, which makes the searches in the records fail
// instead of crashing.
std::string Records() {
  void *lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return "";
  auto records = reinterpret_cast<const char *(*)()>(dlsym(lib, "veltra_standin_records"));
  return records ? records() : "";
}

// A file that can't be opened yields an empty string and no error, so callers have to check the
// size before they pass the bytes on.
std::string ReadModule() {
  std::ifstream in(CUDA_STANDIN_MODULE, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CudaStandinChild, Driver) {
  if (!lumo_test::IsCudaChild()) GTEST_SKIP() << "runs as a child of CudaStandin.Driver";
  ASSERT_EQ(cuda_library_load(), 0);
  CUdevice dev = -1;
  // Asked before cuInit on purpose: even ordinal 0, which succeeds two lines later, is refused
  // until then.
  EXPECT_EQ(cuDeviceGet(&dev, 0), CUDA_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(cuInit(0), 0);
  ASSERT_EQ(cuDeviceGet(&dev, 0), 0);
  EXPECT_EQ(cuDeviceGet(&dev, 1), 101);

  // Nothing that needs a context works without one current.
  CUdeviceptr ptr = 0;
  EXPECT_EQ(cuMemAlloc(&ptr, 16), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxDestroy(nullptr), CUDA_ERROR_INVALID_CONTEXT);
  CUcontext ctx = nullptr;
  ASSERT_EQ(cuCtxCreate(&ctx, 0, dev), 0);
  // cuCtxCreate leaves the new context current, so it has to be cleared to see cuCtxSynchronize
  // refused, then set again for everything that follows.
  ASSERT_EQ(cuCtxSetCurrent(nullptr), 0);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT);
  ASSERT_EQ(cuCtxSetCurrent(ctx), 0);

  // Copies stay inside one allocation.
  ASSERT_EQ(cuMemAlloc(&ptr, 16), 0);
  // Both host buffers hold 32 bytes, more than the longest copy below (17), so a refusal can only
  // concern the device range.
  char host[32] = "0123456789abcdefghij";
  char back[32] = {0};
  const struct {
    size_t offset, bytes;
    CUresult result;
  } copies[] = {{0, 16, 0}, {8, 8, 0}, {8, 9, 1}, {16, 1, 1}, {0, 17, 1}, {16, 0, 0}};
  // A range passes while offset + bytes is at most 16: 8+8 ends exactly at the limit, 8+9 is one
  // too many, and 16+0 is accepted because an empty range may sit at the very end. Uploads,
  // downloads and fills must all agree on this.
  for (const auto &c : copies) {
    EXPECT_EQ(cuMemcpyHtoD(ptr + c.offset, host, c.bytes), c.result) << c.offset << "+" << c.bytes;
    EXPECT_EQ(cuMemcpyDtoH(back, ptr + c.offset, c.bytes), c.result) << c.offset << "+" << c.bytes;
    EXPECT_EQ(cuMemsetD8(ptr + c.offset, 0, c.bytes), c.result) << c.offset << "+" << c.bytes;
  }
  // The fills in the loop left zeros in the allocation, so the text is uploaded again before the
  // round trip is compared.
  ASSERT_EQ(cuMemcpyHtoD(ptr, host, 16), 0);
  ASSERT_EQ(cuMemcpyDtoH(back, ptr, 16), 0);
  EXPECT_EQ(std::string(back, 16), std::string(host, 16));
  EXPECT_EQ(cuMemFree(ptr), 0);
  // Once freed, the address belongs to no allocation: a second free and even a one-byte copy are
  // refused.
  EXPECT_EQ(cuMemFree(ptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemcpyHtoD(ptr, host, 1), CUDA_ERROR_INVALID_VALUE);

  // The module reader: symbols and sizes from the image, nothing else.
  CUmodule module = nullptr;
  EXPECT_EQ(cuModuleLoadData(&module, "not an ELF image"), CUDA_ERROR_INVALID_IMAGE);
  const std::string image = ReadModule();
  // cuModuleLoadData receives a bare pointer without a length, so an empty or truncated read has
  // to stop the test here.
  ASSERT_GT(image.size(), 64u);
  ASSERT_EQ(cuModuleLoadData(&module, image.data()), 0);
  size_t bytes = 0;
  CUdeviceptr global = 0;
  ASSERT_EQ(cuModuleGetGlobal(&global, &bytes, module, "__data"), 0);
  EXPECT_EQ(bytes, 1408u);
  // A global is an allocation of its own size: one byte more is refused.
  const std::vector<char> block(1409, 'b');
  // The host block has 1409 bytes, so the longer copy stays within host memory and fails only on
  // the size of the global.
  EXPECT_EQ(cuMemcpyHtoD(global, block.data(), 1408), 0);
  EXPECT_EQ(cuMemcpyHtoD(global, block.data(), 1409), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cuModuleGetGlobal(&global, &bytes, module, "__bindless_mapping"), 0);
  EXPECT_EQ(bytes, 8u);
  ASSERT_EQ(cuModuleGetGlobal(&global, &bytes, module, "__bvh_nodes"), 0);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(cuModuleGetGlobal(&global, &bytes, module, "__absent"), CUDA_ERROR_NOT_FOUND);
  CUfunction func = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&func, module, "kernel_cuda_absent"), CUDA_ERROR_NOT_FOUND);
  for (const char *name : {"kernel_cuda_path_trace", "kernel_cuda_branched_path_trace",
                           "kernel_cuda_convert_to_byte", "kernel_cuda_convert_to_half_float",
                           "kernel_cuda_shader", "kernel_cuda_bake"}) {
    EXPECT_EQ(cuModuleGetFunction(&func, module, name), 0) << name;
  }

  // Arrays and texture objects.
  CUDA_ARRAY_DESCRIPTOR desc = {4, 2, CU_AD_FORMAT_FLOAT, 4};
  CUarray array = nullptr;
  ASSERT_EQ(cuArrayCreate(&array, &desc), 0);
  float texels[4 * 2 * 4] = {0};
  EXPECT_EQ(cuMemcpyHtoA(array, 0, texels, sizeof(texels)), 0);
  // The array holds 4 x 2 texels of four floats, 128 bytes. The same 128 bytes written from offset
  // 4 would end at 132.
  EXPECT_EQ(cuMemcpyHtoA(array, 4, texels, sizeof(texels)), CUDA_ERROR_INVALID_VALUE);
  CUDA_MEMCPY2D copy;
  std::memset(&copy, 0, sizeof(copy));
  copy.srcMemoryType = CU_MEMORYTYPE_HOST;
  copy.srcHost = texels;
  // One row is 4 texels x 4 channels x 4 bytes = 64, so the pitch has no padding. The offsets
  // zeroed by memset start the copy at the origin, and a height of 3 then runs past the array's
  // two rows.
  copy.srcPitch = 64;
  copy.dstMemoryType = CU_MEMORYTYPE_ARRAY;
  copy.dstArray = array;
  copy.WidthInBytes = 64;
  copy.Height = 2;
  EXPECT_EQ(cuMemcpy2D(&copy), 0);
  copy.Height = 3;
  EXPECT_EQ(cuMemcpy2D(&copy), CUDA_ERROR_INVALID_VALUE);
  CUDA_RESOURCE_DESC res;
  std::memset(&res, 0, sizeof(res));
  res.resType = CU_RESOURCE_TYPE_ARRAY;
  res.res.array.hArray = array;
  CUDA_TEXTURE_DESC tex;
  std::memset(&tex, 0, sizeof(tex));
  tex.addressMode[0] = tex.addressMode[1] = tex.addressMode[2] = CU_TR_ADDRESS_MODE_BORDER;
  tex.filterMode = CU_TR_FILTER_MODE_POINT;
  tex.flags = CU_TRSF_NORMALIZED_COORDINATES;
  CUtexObject object = 0;
  ASSERT_EQ(cuTexObjectCreate(&object, &res, &tex, nullptr), 0);
  EXPECT_NE(object, 0u);
  // The object refers to the array, so it goes first. Its handle is dead afterwards, and
  // destroying it again is an error.
  EXPECT_EQ(cuTexObjectDestroy(object), 0);
  EXPECT_EQ(cuTexObjectDestroy(object), 400);
  EXPECT_EQ(cuArrayDestroy(array), 0);

  // A launch is recorded with its grid, block and arguments.
  ASSERT_EQ(cuModuleGetFunction(&func, module, "kernel_cuda_bake"), 0);
  int threads = 0;
  ASSERT_EQ(cuFuncGetAttribute(&threads, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, func), 0);
  EXPECT_EQ(threads, 1024);
  CUdeviceptr in = 0x10, out = 0x20;
  int type = 9, filter = 3, first = 5, count = 7, offset = 11, sample = 2;
  // cuLaunchKernel takes the address of each argument, in the kernel's parameter order. All eight
  // values differ, so a swapped pair would show up in the record.
  void *args[] = {&in, &out, &type, &filter, &first, &count, &offset, &sample};
  ASSERT_EQ(cuLaunchKernel(func, 3, 1, 1, 1024, 1, 1, 0, nullptr, args, nullptr), 0);
  // One thread above the 1024 that cuFuncGetAttribute reported for this function.
  EXPECT_EQ(cuLaunchKernel(func, 3, 1, 1, 1025, 1, 1, 0, nullptr, args, nullptr),
            CUDA_ERROR_INVALID_VALUE);
  // It runs nothing: unless asked for the record alone, the launch fails.
  unsetenv("VELTRA_CUDA_STANDIN_LAUNCH");
  // The parent test started this process with the variable set to "record", which let the launch
  // above succeed. The same call failing now shows that the setting is read at launch time, not
  // once at start-up.
  EXPECT_EQ(cuLaunchKernel(func, 3, 1, 1, 1024, 1, 1, 0, nullptr, args, nullptr), 801);
  const std::string records = Records();
  // The numbers are the enum values set above: point filter 0, border 3 on three axes, normalized
  // coordinates 2. Matching up to the newline also catches extra fields at the end of a record.
  EXPECT_NE(records.find("texobject 1 filter=0 address=3,3,3 flags=2\n"), std::string::npos)
      << records;
  EXPECT_NE(records.find("launch kernel_cuda_bake grid=3,1,1 block=1024,1,1 "
                         "args=0x10,0x20,9,3,5,7,11,2\n"),
            std::string::npos)
      << records;
  EXPECT_EQ(cuCtxDestroy(ctx), 0);
  EXPECT_EQ(cuCtxDestroy(ctx), CUDA_ERROR_INVALID_CONTEXT);
}

TEST(CudaStandin, Driver) {
  if (lumo_test::IsCudaChild()) GTEST_SKIP();
  lumo_test::RunCudaChild("CudaStandinChild.Driver",
                          {std::string("LD_LIBRARY_PATH=") + CUDA_STANDIN_DIR + "/complete",
                           "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_LAUNCH=record"});
}

#ifdef VELTRA_SHIPPED_CUBIN_DIR
// Every shipped kernel holds what the device looks up: the six entries, the
// constant block, the named arrays and the bindless table, unmangled.
TEST(CudaStandinChild, ShippedCubins) {
  if (!lumo_test::IsCudaChild()) GTEST_SKIP() << "runs as a child of CudaStandin.ShippedCubins";
  ASSERT_EQ(cuda_library_load(), 0);
  ASSERT_EQ(cuInit(0), 0);
  CUcontext ctx = nullptr;
  ASSERT_EQ(cuCtxCreate(&ctx, 0, 0), 0);
  std::vector<std::string> names;
  if (DIR *dir = opendir(VELTRA_SHIPPED_CUBIN_DIR)) {
    while (const dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      // Requiring more than six characters keeps the start position of compare in range and drops
      // a file called just ".cubin".
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".cubin") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  // A missing directory ends here as well; without this check the loop below would pass without
  // testing anything.
  ASSERT_FALSE(names.empty()) << "no cubin in " << VELTRA_SHIPPED_CUBIN_DIR;
  // Each entry of KERNEL_ARRAYS expands to one string, so an array called foo is looked up as
  // "__foo".
  std::vector<std::string> globals = {
#define KERNEL_ARRAY(type, name) "__" #name,
      KERNEL_ARRAYS
#undef KERNEL_ARRAY
  };
  // Counted before the bindless table is appended. Adding an array to KERNEL_ARRAYS means changing
  // this number too.
  EXPECT_EQ(globals.size(), 38u);
  globals.push_back("__bindless_mapping");
  for (const std::string &name : names) {
    // Puts the cubin's file name on every failure in this pass. A failed ASSERT leaves the whole
    // test, so later cubins go unchecked.
    SCOPED_TRACE(name);
    std::ifstream in(std::string(VELTRA_SHIPPED_CUBIN_DIR) + "/" + name, std::ios::binary);
    std::stringstream image;
    image << in.rdbuf();
    CUmodule module = nullptr;
    // The string from str() is gone once this statement ends, so the lookups below need a module
    // that no longer depends on those bytes.
    ASSERT_EQ(cuModuleLoadData(&module, image.str().data()), 0);
    CUdeviceptr global = 0;
    size_t bytes = 0;
    ASSERT_EQ(cuModuleGetGlobal(&global, &bytes, module, "__data"), 0);
    EXPECT_EQ(bytes, 1408u);
    for (const std::string &g : globals) {
      ASSERT_EQ(cuModuleGetGlobal(&global, &bytes, module, g.c_str()), 0) << g;
      EXPECT_EQ(bytes, 8u) << g;
    }
    CUfunction func = nullptr;
    for (const char *entry : {"kernel_cuda_path_trace", "kernel_cuda_branched_path_trace",
                              "kernel_cuda_convert_to_byte", "kernel_cuda_convert_to_half_float",
                              "kernel_cuda_shader", "kernel_cuda_bake"}) {
      EXPECT_EQ(cuModuleGetFunction(&func, module, entry), 0) << entry;
    }
  }
  EXPECT_EQ(cuCtxDestroy(ctx), 0);
}

TEST(CudaStandin, ShippedCubins) {
  if (lumo_test::IsCudaChild()) GTEST_SKIP();
  // No launch mode is passed, since this child only looks symbols up.
  lumo_test::RunCudaChild("CudaStandinChild.ShippedCubins",
                          {std::string("LD_LIBRARY_PATH=") + CUDA_STANDIN_DIR + "/complete",
                           "VELTRA_CUDA_STANDIN=1"});
}
#endif

}  // namespace
