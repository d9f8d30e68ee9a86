#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "device/device.h"
#include "lumo/console.h"
#include "lumo/drivers.h"
#include "lumo/file_io.h"
#include "lumo/lightmap_files.h"
#include "lumo/options.h"
#include "lumo/pack.h"
#include "lumo/post_process.h"
#include "lumo/scene.h"
#include "lumo/scene_json.h"
#include "lumo/scene_paths.h"
#include "lumo/texture_atlases.h"
#include "lumo/uv_scales.h"
#include "render/shader/nodes.h"
#include "util/logging.h"
#include "util/path.h"

// The entry point only dispatches: every mode, the bake and render drivers
// included, lives in a file of its own under lumo/.
namespace {

void RunSceneMode() {
  using lumo::options;
  lumo::Scene scene;
  lumo::LoadScene(&scene);
  lumo::EndIfInterrupted();
  switch (options.mode) {
    case lumo::kUvScales:
      lumo::WriteUvScales(scene);
      break;
    case lumo::kMakeAtlases: {
      lumo::MakeAndRecordTextureAtlases(options.atlas_entry_resolution,
                                        lumo::ScenePaths(options.scene_dir), &scene);
      break;
    }
    case lumo::kPostProcess:
      vlt::post_process(&scene);
      break;
    case lumo::kBake:
    case lumo::kRender: {
      const vlt::DeviceInfo &device = options.session_params.device;
      lumo::LogInfo("Device: %s, %s", vlt::Device::string_from_type(device.type).c_str(),
                    device.description.c_str());
      lumo::LogInfo("Diffuse bounces: %d", options.max_diffuse_bounces);
      lumo::LogInfo("Samples: %d", options.session_params.samples);
      lumo::LogInfo("Tile size: %d", options.tile_size);
      if (options.mode == lumo::kBake) {
        vlt::bake(&scene);
        break;
      }
      // The records carry the pixels of an image that needs somewhere to go.
      if (options.status_messages && options.image_path.empty()) {
        lumo::FatalError("Render mode with \"--status-messages\" needs \"--image-path\"");
      }
      if (!options.image_path.empty()) {
        options.session_params.output_path = options.image_path + ".jpg";
      }
      vlt::render(&scene);
      break;
    }
    default:
      break;
  }
}

// Names what ended the run, for the one error line.
std::string FailureOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc &) {
    return "Out of memory";
  } catch (const std::system_error &e) {
    // Mostly a thread that could not be started.
    return std::string("Out of resources: ") + e.what();
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

// An exception that leaves a worker thread would end the process with an
// abort and no message: report it as the mode drivers' edge does, which
// also removes the staged temporaries.
[[noreturn]] void OnTerminate() {
  lumo::EndFatalErrorsAtOnce();
  std::exception_ptr failure = std::current_exception();
  if (failure) lumo::FatalError("%s", FailureOf(failure).c_str());
  lumo::FatalError("Unknown failure");
}

void RunMode() {
  switch (lumo::options.mode) {
    case lumo::kPack:
      lumo::PackScene(lumo::options.scene_dir, lumo::pack_obsolete_uv_format);
      break;
    case lumo::kRecodeLightmaps:
      lumo::RecodeLightmaps(lumo::recode_lightmaps_count, lumo::recode_lightmaps_input_scale,
                            lumo::recode_lightmaps_dual_input);
      break;
    default:
      RunSceneMode();
      break;
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::set_terminate(OnTerminate);
  lumo::HandleInterrupts();
  // A parent that stops reading must make our writes fail, not kill us.
  lumo::IgnoreBrokenPipeSignal();
  OIIO::Filesystem::convert_native_arguments(argc, const_cast<const char **>(argv));
  // The EXR codec's thread pool is not started: a thread per core for a
  // small file, and a write that fails when one cannot start.
  OIIO::attribute("exr_threads", -1);
  // The library's shared pool, which the TIFF reader starts whatever the
  // reader's own thread count, gets one worker instead of one per core: a
  // pool that starts some of its threads and fails on the next, as under
  // a memory limit, hangs the read for good. Set before the pool exists.
  setenv("OPENIMAGEIO_THREADS", "1", 1);
  vlt::logging_init(argv[0]);
  vlt::path_init("", "");
  vlt::register_node_types();
  lumo::ParseOptions(argc, argv);
  if (lumo::options.status_messages) lumo::EnableStatusMessages();
  // A commit a kill interrupted is finished, and what killed runs left is
  // removed, before anything reads the sets: in every directory a mode
  // writes to.
  std::vector<std::string> written;
  auto directory_of = [](const std::string &path) {
    const std::string dir = lumo::PathDirName(path);
    return dir.empty() ? std::string(".") : dir;
  };
  if (!lumo::options.lightmap_dir.empty()) written.push_back(lumo::options.lightmap_dir);
  if (!lumo::options.scene_dir.empty()) {
    const lumo::ScenePaths paths(lumo::options.scene_dir);
    written.push_back(lumo::options.scene_dir);
    written.push_back(directory_of(paths.RawAtlas("atlases/a")));
  }
  if (!lumo::options.image_path.empty()) {
    written.push_back(directory_of(lumo::options.image_path));
  }
  lumo::RecoverInterruptedCommits(written);

  try {
    RunMode();
  } catch (...) {
    lumo::EndFatalErrorsAtOnce();
    lumo::FatalError("%s", FailureOf(std::current_exception()).c_str());
  }
  // An interrupt met by a commit waited for it: the run still ends as
  // interrupted, with the new set whole.
  lumo::EndIfInterrupted();
  return 0;
}
