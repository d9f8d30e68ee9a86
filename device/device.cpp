/*
 * Gathers the compute backends behind one interface: it lists the available device types and
 * devices, creates devices and translates between types and names. Both lists are cached in
 * globals and rebuilt on the next query after tag_update() marks them stale. Creation looks first
 * for a test maker registered under the device id and then dispatches on the type. The table of
 * makers is guarded by a mutex, while the cached lists have no lock.
 */
#include "device/device.h"

#include <cstring>
#include <map>
#include <mutex>

#include "device/device_cuda_compile.h"
#include "device/device_intern.h"
#include "device/device_opencl_base.h"
#include "util/string.h"

namespace vlt {
namespace {

vector<DeviceType> g_types;
vector<DeviceInfo> g_devices;
// Each list has its own flag because they are rebuilt by separate queries, and refreshing one must
// not make the other look current.
bool g_need_types_update = true;
bool g_need_devices_update = true;
bool g_opencl_discovery = true;

// With discovery off, the && stops before OpenCL is initialized at all.
bool opencl_available() { return g_opencl_discovery && device_opencl_init(); }

std::mutex &test_makers_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, DeviceTestMaker> &test_makers() {
  static std::map<std::string, DeviceTestMaker> makers;
  return makers;
}

// The registered maker for this id, or an empty one.
DeviceTestMaker test_maker(const std::string &id) {
  // The maker is returned by value and the lock ends here, so Device::create() runs it unlocked
  // and a maker may itself change the registry.
  std::lock_guard<std::mutex> lock(test_makers_mutex());
  const auto it = test_makers().find(id);
  return it == test_makers().end() ? DeviceTestMaker() : it->second;
}

}  // namespace

void device_set_test_maker(const std::string &id, const DeviceTestMaker &maker) {
  std::lock_guard<std::mutex> lock(test_makers_mutex());
  // An empty maker removes the entry; any other replaces what was registered under the id.
  if (maker) {
    test_makers()[id] = maker;
  }
  else {
    test_makers().erase(id);
  }
}



// The numeric limits are always written, and a use_ switch adds a define only when it is off. With
// limits 3, 5 and 64, experimental off and only hair disabled, the text is
// "-D__NODES_MAX_GROUP__=3 -D__NODES_FEATURES__=5 -D__MAX_CLOSURE__=64 -D__NO_HAIR__".
std::string DeviceRequestedFeatures::get_build_options() const {
  std::string options;
  // This one carries its blank at the end, as it comes first; the later ones start with theirs.
  if (experimental) options += "-D__KERNEL_EXPERIMENTAL__ ";
  options += "-D__NODES_MAX_GROUP__=" + std::to_string(max_nodes_group);
  options += " -D__NODES_FEATURES__=" + std::to_string(nodes_features);
  options += " -D__MAX_CLOSURE__=" + std::to_string(max_closure);
  if (!use_hair) options += " -D__NO_HAIR__";
  if (!use_object_motion) options += " -D__NO_OBJECT_MOTION__";
  if (!use_camera_motion) options += " -D__NO_CAMERA_MOTION__";
  if (!use_baking) options += " -D__NO_BAKING__";
  // Volume before subsurface: the order names cached kernels.
  if (!use_volume) options += " -D__NO_VOLUME__";
  if (!use_subsurface) options += " -D__NO_SUBSURFACE__";
  if (!use_integrator_branched) options += " -D__NO_BRANCHED_PATH__";
  if (!use_patch_evaluation) options += " -D__NO_PATCH_EVAL__";
  return options;
}

// Shows the use_ switches in their positive sense, unlike the negative defines of
// get_build_options().
std::ostream &operator<<(std::ostream &os, const DeviceRequestedFeatures &features) {
  os << "Experimental features: " << (features.experimental ? "On" : "Off") << std::endl;
  os << "Max closure count: " << features.max_closure << std::endl;
  os << "Max nodes group: " << features.max_nodes_group << std::endl;
  os << "Nodes features: " << features.nodes_features << std::endl;
  os << "Use hair: " << string_from_bool(features.use_hair) << std::endl;
  os << "Use object motion: " << string_from_bool(features.use_object_motion) << std::endl;
  os << "Use camera motion: " << string_from_bool(features.use_camera_motion) << std::endl;
  os << "Use Baking: " << string_from_bool(features.use_baking) << std::endl;
  os << "Use Subsurface: " << string_from_bool(features.use_subsurface) << std::endl;
  os << "Use Volume: " << string_from_bool(features.use_volume) << std::endl;
  os << "Use Branched Integrator: " << string_from_bool(features.use_integrator_branched)
     << std::endl;
  os << "Use Patch Evaluation: " << string_from_bool(features.use_patch_evaluation) << std::endl;
  return os;
}

Device *Device::create(DeviceInfo &info, Stats &stats, bool background) {
  // Checked before the type, so a registered id overrides the real backend, even for a type that
  // the switch rejects.
  if (const DeviceTestMaker maker = test_maker(info.id)) {
    return maker(info, stats, background);
  }
  switch (info.type) {
    case DEVICE_CPU:
      return device_cpu_create(info, stats, background);
    case DEVICE_OPENCL:
      // A backend that can't be initialized gives a null pointer, as does a type without a case
      // here, such as DEVICE_NETWORK. Callers have to test the result.
      return opencl_available() ? device_opencl_create(info, stats, background) : nullptr;
    case DEVICE_CUDA:
      return device_cuda_init() ? device_cuda_create(info, stats, background) : nullptr;
    case DEVICE_MULTI:
      return device_multi_create(info, stats, background);
    default:
      return nullptr;
  }
}

// Returns a reference to the cached list itself, so a later rebuild changes what the caller sees.
// The CPU and multi types are added without a test.
vector<DeviceType> &Device::available_types() {
  if (g_need_types_update) {
    g_types.clear();
    g_types.push_back(DEVICE_CPU);
    if (device_cuda_init()) {
      g_types.push_back(DEVICE_CUDA);
    }
    if (opencl_available()) {
      g_types.push_back(DEVICE_OPENCL);
    }
    g_types.push_back(DEVICE_MULTI);
    g_need_types_update = false;
  }
  return g_types;
}

vector<DeviceInfo> &Device::available_devices() {
  if (g_need_devices_update) {
    g_devices.clear();
    if (device_cuda_init()) {
      device_cuda_info(g_devices);
    }
    if (opencl_available()) {
      device_opencl_info(g_devices);
    }
    // At this point the list holds the CUDA and OpenCL devices but not yet the CPU, which is
    // appended afterwards. Moving this call changes what the multi-device code is handed.
    device_multi_info(g_devices);
    device_cpu_info(g_devices);
    g_need_devices_update = false;
  }
  return g_devices;
}

// The text is put together anew on each call, and backends that are not available are left out.
std::string Device::device_capabilities() {
  std::string text = "CPU device capabilities: " + device_cpu_capabilities() + "\n";
  if (device_cuda_init()) {
    text += "\nCUDA device capabilities:\n" + device_cuda_capabilities();
  }
  if (opencl_available()) {
    text += "\nOpenCL device capabilities:\n" + device_opencl_capabilities();
  }
  return text;
}

// Inverse of type_from_string() for the five types named here; any other type gives an empty
// string, which converts back to DEVICE_NONE.
std::string Device::string_from_type(DeviceType type) {
  switch (type) {
    case DEVICE_CPU:
      return "cpu";
    case DEVICE_OPENCL:
      return "opencl";
    case DEVICE_CUDA:
      return "cuda";
    case DEVICE_NETWORK:
      return "network";
    case DEVICE_MULTI:
      return "multi";
    default:
      return "";
  }
}

DeviceType Device::type_from_string(const char *name) {
  // strcmp must not be given a null pointer. The comparisons are case-sensitive, so "CUDA" gives
  // DEVICE_NONE.
  if (name == nullptr) return DEVICE_NONE;
  if (std::strcmp(name, "cpu") == 0) return DEVICE_CPU;
  if (std::strcmp(name, "cuda") == 0) return DEVICE_CUDA;
  if (std::strcmp(name, "opencl") == 0) return DEVICE_OPENCL;
  if (std::strcmp(name, "network") == 0) return DEVICE_NETWORK;
  if (std::strcmp(name, "multi") == 0) return DEVICE_MULTI;
  return DEVICE_NONE;
}

void Device::set_opencl_discovery(bool enabled) {
  // Only a real change marks the lists stale, so repeating the current setting costs no new device
  // search.
  if (enabled != g_opencl_discovery) tag_update();
  g_opencl_discovery = enabled;
}

void Device::set_messages_to_stderr(bool to_stderr) {
  device_opencl_set_messages_to_stderr(to_stderr);
  cuda_set_compile_output_stderr(to_stderr);
}

// Only sets the flags: the old entries, and references to them, last until the next query rebuilds
// the list.
void Device::tag_update() {
  g_need_types_update = true;
  g_need_devices_update = true;
}

void Device::free_memory() {
  // Without this, the next query would take the emptied lists for current and return them.
  tag_update();
  // Swapping with a temporary gives the storage back, whereas clear() would keep the capacity.
  // References to elements that callers still hold become invalid.
  vector<DeviceType>().swap(g_types);
  vector<DeviceInfo>().swap(g_devices);
}

}  // namespace vlt
