/*
 * Opens the CUDA driver library at run time, fills the function pointers through which it is
 * called, and finds and runs nvcc as a child process. cuda_library_load() has to succeed before a
 * driver pointer is used; its outcome is kept for later calls. The compiler functions don't need
 * the driver: the search list yields a path, and the version query and the cubin compile both go
 * through run_program(). The replacement search list is shared state guarded by a mutex.
 */
#include "device/cuda_driver.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the environment.
extern char **environ;

namespace vlt {

// Defines one null pointer variable per entry of the list. The same list produces the extern
// declarations and the lookups in load(), so the three stay in step when an entry is added.
#define CUDA_DRIVER_SLOT(ret, name, export_name, args) ret(*name) args = nullptr;
CUDA_DRIVER_ENTRIES(CUDA_DRIVER_SLOT)
CUDA_DRIVER_GL_ENTRIES(CUDA_DRIVER_SLOT)
#undef CUDA_DRIVER_SLOT

namespace {

void *g_driver = nullptr;
void *g_nvrtc = nullptr;
bool g_load_attempted = false;
// Has a meaning only once g_load_attempted is true.
int g_load_result = 0;

// A static inside a function is built on first use, so callers don't depend on the initialization
// order of globals.
std::mutex &compiler_list_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string> &compiler_list_override() {
  static std::vector<std::string> list;
  return list;
}

// T is deduced from the slot, which gives the untyped symbol address the right signature. A
// missing symbol leaves the slot null.
template<typename T> bool lookup(void *library, const char *export_name, T &slot) {
  slot = reinterpret_cast<T>(dlsym(library, export_name));
  return slot != nullptr;
}

int load() {
  // Registered before anything is opened, so a failure here leaves no library to close.
  if (std::atexit(cuda_library_unload) != 0) {
    return -2;
  }
  g_driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  // Opened for its presence only: kernels are compiled by nvcc.
  g_nvrtc = dlopen("libnvrtc.so", RTLD_NOW | RTLD_LOCAL);
  if (g_driver == nullptr) {
    return -1;
  }
  // The version is queried through a local pointer, so an old driver is refused before the shared
  // slots are filled.
  CUresult (*get_version)(int *) = nullptr;
  if (!lookup(g_driver, "cuDriverGetVersion", get_version)) {
    return -1;
  }
  // Starts below the limit, so a query that fails without writing a value counts as too old.
  int version = 1000;
  get_version(&version);
  if (version < 4000) {
    return -1;
  }
  // A driver lacking a call we make would crash at that call: refuse it.
  bool complete = true;
// The lookup stands before the && so that it still runs after an earlier one has failed; the other
// way round, the remaining slots would be skipped.
#define CUDA_DRIVER_LOOKUP(ret, name, export_name, args) \
  complete = lookup(g_driver, export_name, name) && complete;
  CUDA_DRIVER_ENTRIES(CUDA_DRIVER_LOOKUP)
#undef CUDA_DRIVER_LOOKUP
#define CUDA_DRIVER_LOOKUP(ret, name, export_name, args) lookup(g_driver, export_name, name);
  CUDA_DRIVER_GL_ENTRIES(CUDA_DRIVER_LOOKUP)
#undef CUDA_DRIVER_LOOKUP
  return complete ? 0 : -1;
}

// Runs argv[0] with exactly these arguments, no shell; collects its
// standard output (and standard error when merge_stderr). Returns the exit
// status, or -1 when it could not run or was killed.
int run_program(const std::vector<std::string> &argv, std::string *output, bool merge_stderr) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  // These actions run in the child in the order added: the write end of the pipe must be
  // duplicated onto the output streams before the original descriptor is closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  }
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // The pointers borrow the strings of argv, which must stay unchanged until the spawn returns.
  // The list ends with a null pointer, as the exec convention demands.
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  // This variant does not search PATH, so argv[0] must be a path to the program. Errors come back
  // as the return value, not through errno.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds the write end, the read loop below would never see the end of the
  // output.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return -1;
  }
  char chunk[4096];
  ssize_t n;
  // The pipe is drained before the wait, because a child that fills it blocks until someone reads,
  // and waiting first would hang both. Zero means that the write ends are closed.
  while ((n = read(fds[0], chunk, sizeof(chunk))) != 0) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    output->append(chunk, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child, and tries again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // An exit with code 2 returns 2, while death by a signal returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int cuda_library_load() {
  if (!g_load_attempted) {
    // Failure is remembered as well, so a driver that becomes available later in the run is not
    // noticed.
    g_load_attempted = true;
    g_load_result = load();
  }
  return g_load_result;
}

// Runs at exit through the handler registered in load(). The slots keep their old addresses and
// the load result stays cached, so no driver call may follow.
void cuda_library_unload() {
  if (g_driver != nullptr) {
    dlclose(g_driver);
    g_driver = nullptr;
  }
}

// The result is a string literal: it is never null, and the caller must not free it.
const char *cuda_error_string(CUresult result) {
  switch (result) {
    case 0: return "No errors";
    case 1: return "Invalid value";
    case 2: return "Out of memory";
    case 3: return "Driver not initialized";
    case 4: return "Driver deinitialized";
    case 5: return "Profiler disabled";
    case 6: return "Profiler not initialized";
    case 7: return "Profiler already started";
    case 8: return "Profiler already stopped";
    case 100: return "No CUDA-capable device available";
    case 101: return "Invalid device";
    case 200: return "Invalid kernel image";
    case 201: return "Invalid context";
    case 202: return "Context already current";
    case 205: return "Map failed";
    case 206: return "Unmap failed";
    case 207: return "Array is mapped";
    case 208: return "Already mapped";
    case 209: return "No binary for GPU";
    case 210: return "Already acquired";
    case 211: return "Not mapped";
    case 212: return "Mapped resource not available for access as an array";
    case 213: return "Mapped resource not available for access as a pointer";
    case 214: return "Uncorrectable ECC error detected";
    case 215: return "CUlimit not supported by device";
    case 216: return "Context already in use";
    case 217: return "Peer access unsupported";
    case 218: return "Invalid ptx";
    case 219: return "Invalid graphics context";
    case 300: return "Invalid source";
    case 301: return "File not found";
    case 302: return "Link to a shared object failed to resolve";
    case 303: return "Shared object initialization failed";
    case 304: return "Operating system";
    case 400: return "Invalid handle";
    case 500: return "Not found";
    case 600: return "CUDA not ready";
    case 700: return "Illegal address";
    case 701: return "Launch exceeded resources";
    case 702: return "Launch exceeded timeout";
    case 703: return "Launch with incompatible texturing";
    case 704: return "Peer access already enabled";
    case 705: return "Peer access not enabled";
    case 708: return "Primary context active";
    case 709: return "Context is destroyed";
    case 710: return "Assert";
    case 711: return "Too many peers";
    case 712: return "Host memory already registered";
    case 713: return "Host memory not registered";
    case 714: return "Hardware stack error";
    case 715: return "Illegal instruction";
    case 716: return "Misaligned address";
    case 717: return "Invalid address space";
    case 718: return "Invalid pc";
    case 719: return "Launch failed";
    case 800: return "Not permitted";
    case 801: return "Not supported";
    case 999: return "Unknown error";
    default: return "Unknown CUDA error value";
  }
}

std::vector<std::string> cuda_compiler_search_list() {
  {
    std::lock_guard<std::mutex> lock(compiler_list_mutex());
    // A replacement list stands alone: neither the environment nor the default location is added
    // to it. The copy is made while the lock is held.
    if (!compiler_list_override().empty()) {
      return compiler_list_override();
    }
  }
  std::vector<std::string> list;
  const char *bin = std::getenv("CUDA_BIN_PATH");
  if (bin != nullptr && bin[0] != '\0') {
    list.push_back(std::string(bin) + "/nvcc");
  }
  const char *path = std::getenv("PATH");
  if (path != nullptr) {
    const std::string text(path);
    size_t begin = 0;
    // The <= lets a trailing colon count as an empty entry. For "/a:" the first pass yields
    // "/a/nvcc" and moves begin to 3, which equals the size, so a second pass yields "./nvcc".
    while (begin <= text.size()) {
      size_t end = text.find(':', begin);
      if (end == std::string::npos) {
        end = text.size();
      }
      // An empty PATH entry means the current directory.
      const std::string dir = end > begin ? text.substr(begin, end - begin) : ".";
      list.push_back(dir + "/nvcc");
      begin = end + 1;
    }
  }
  list.push_back("/usr/local/cuda/bin/nvcc");
  return list;
}

void cuda_set_compiler_search_list(const std::vector<std::string> &list) {
  std::lock_guard<std::mutex> lock(compiler_list_mutex());
  compiler_list_override() = list;
}

std::string cuda_compiler_path() {
  for (const std::string &candidate : cuda_compiler_search_list()) {
    struct stat st;
    // Directories can carry the execute permission too, hence the test for a regular file. stat
    // follows symbolic links, so a link to the compiler is accepted.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
    {
      return candidate;
    }
  }
  return "";
}

int cuda_compiler_version_from_text(const std::string &text) {
  static const char marker[] = "Cuda compilation tools, release ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) {
    std::fprintf(stderr, "CUDA: failed to find version number in:\n\n%s\n", text.c_str());
    return 0;
  }
  int major = 0, minor = 0;
  // The -1 leaves out the marker's terminating zero. Minor numbers above 9 are refused because
  // they would collide in the result: 9.10 would give 100, the same as 10.0.
  if (std::sscanf(text.c_str() + at + sizeof(marker) - 1, "%d.%d", &major, &minor) != 2 ||
      major < 0 || minor < 0 || minor > 9)
  {
    std::fprintf(stderr, "CUDA: failed to parse version number from:\n\n%s\n", text.c_str());
    return 0;
  }
  return major * 10 + minor;
}

int cuda_compiler_version() {
  // Nothing is cached here: each call searches again and, if it finds a compiler, starts it.
  const std::string nvcc = cuda_compiler_path();
  if (nvcc.empty()) {
    return 0;
  }
  std::string output;
  // Standard error is left out so that warnings can't mix with the text being parsed.
  if (run_program({nvcc, "--version"}, &output, false) != 0) {
    std::fprintf(stderr, "CUDA: failed to run compiler to retrieve version");
    return 0;
  }
  return cuda_compiler_version_from_text(output);
}

int cuda_run_compiler(const std::vector<std::string> &argv, std::string *output) {
  return run_program(argv, output, true);
}

// Quotes have no special meaning, so a flag that contains a blank can't be expressed. "-a  -b"
// gives two words, as the empty one between the blanks is dropped.
std::vector<std::string> cuda_split_flags(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    }
    else {
      word += c;
    }
  }
  // The last word has no blank after it to end it in the loop.
  if (!word.empty()) words.push_back(word);
  return words;
}

bool cuda_compile_cubin(const std::string &nvcc, int major, int minor, const std::string &source,
                        const std::string &target, const std::vector<std::string> &flags,
                        std::string *output, std::string *error) {
  // The process id keeps two processes that build the same target from writing one file. Staying
  // beside the target keeps the rename within one directory.
  const std::string temporary = target + ".tmp" + std::to_string(getpid());
  std::vector<std::string> argv = {nvcc, "-arch=sm_" + std::to_string(major) + std::to_string(minor),
                                   "--cubin", source, "-o", temporary};
  argv.insert(argv.end(), flags.begin(), flags.end());
  const int status = run_program(argv, output, true);
  struct stat st;
  // Tells a compiler that is not there from one that ran and failed; only the message differs.
  if (status == -1 && stat(nvcc.c_str(), &st) != 0) {
    std::remove(temporary.c_str());
    *error = "Failed to execute compilation command, see console for details.";
    return false;
  }
  // The order matters: the rename is tried only after a zero exit status and once the output file
  // is known to exist, so an existing target survives a failed compile.
  if (status != 0 || stat(temporary.c_str(), &st) != 0 ||
      std::rename(temporary.c_str(), target.c_str()) != 0)
  {
    // Drops partial output; if nothing was written, the call fails and its result is ignored.
    std::remove(temporary.c_str());
    *error = "CUDA kernel compilation failed, see console for details.";
    return false;
  }
  return true;
}

}  // namespace vlt
