#ifndef LUMO_DRIVERS_H
#define LUMO_DRIVERS_H

// The bake and render modes: the application's scene converted into a
// renderer scene, run through one render session on the chosen device, and
// the results read back into lightmap files or one image.

#include <mutex>
#include <string>
#include <vector>

#include "lumo/console.h"
#include "lumo/image.h"
#include "lumo/lightmap_layout.h"
#include "render/buffers.h"
#include "util/types.h"

namespace vlt {
class BakeManager;
class Film;
class Integrator;
class Progress;
class Scene;
class TileManager;

// "--bake": lightmap UVs and layouts, one renderer mesh per lightmap, the
// bake of every lightmap's texels, post-processing and the RGBM files; the
// lightmaps and the packed scene buffers replace the previous ones together.
// Every failure ends the program with an error line and status 1, leaving
// the previous files as they were.
void bake(lumo::Scene *scene);
// The default mode: one image from the command line's camera; with status
// messages each progress record is followed by the pixels so far.
void render(lumo::Scene *scene);
}  // namespace vlt

namespace lumo {

class Scene;

// A renderer scene with the options' integrator settings and image size;
// the options and the camera agree on that size afterwards.
vlt::Scene *CreateVeltraScene();
void SetIntegratorParams(vlt::Integrator *integrator, vlt::Film *film);
// The render's tile side: the "--tile-size" side, halved (not below 16)
// until a width x height image has at least four tiles per worker.
int RenderTileSide(int side, int width, int height, int workers);
// The one process-wide record, sized by the options' width and height.
vlt::BufferParams &GetBufferParams();

// The same as FatalError (which sends the "error:" record); kept for the
// drivers' call sites.
[[noreturn]] void FatalErrorWithStatus(const char *format, ...) LUMO_PRINTF(1, 2);
[[noreturn]] void ReportLightmapResolutionTooLarge(const LightmapUvResult &result);

// The total and done of a bake record for the bake manager's running bake.
struct BakeCounts {
  int total = 0;
  int done = 0;
};
BakeCounts BakeProgressCounts(const vlt::BakeManager &bake_manager);

// The session's progress during a bake, per lightmap: total is the
// lightmap's valid texels, done the texels' worth of finished work (valid
// texels x finished samples over the samples), so that done grows at the
// pace of the work. A record when done reaches total, and at most every 5
// seconds as done passes a multiple of 500.
class BakeProgressTracker {
 public:
  BakeProgressTracker(vlt::Progress *progress, vlt::BakeManager *bake_manager, int num_lightmaps);
  // Names and starts the stage for lightmap index (from 0); the records
  // follow the bake manager from here to FinishLightmap only, so other
  // bakes on the same progress (the back-face probe) send none.
  void StartLightmap(int index);
  void FinishLightmap();
  // Bound as the progress's update callback; runs on worker threads.
  void Update();
  // For the driver's lines between bakes.
  std::mutex &mutex() { return mutex_; }
  StatusStage &stage() { return stage_; }

 private:
  std::mutex mutex_;
  vlt::Progress *progress_;
  vlt::BakeManager *bake_manager_;
  int num_lightmaps_;
  StatusStage stage_;
  // The done of the last record of this lightmap.
  int reported_ = 0;
  bool baking_ = false;
};

// The session's progress during a render: a record with the pixels so far
// when the sample number changes, at most once a second.
//
// The pixels of a running render come from a copy of the combined pass
// that takes each tile as its worker releases it (AddTile), never from
// the buffers themselves, which other workers are still writing.
class RenderProgressTracker {
 public:
  RenderProgressTracker(vlt::TileManager *tile_manager, vlt::RenderBuffers *buffers, int width,
                        int height);
  // Bound as the progress's update callback.
  void OnSample();
  void Update(bool force);
  // Bound as the session's tile write callback: copies the tile's
  // rectangle of the combined pass into the snapshot.
  void AddTile(const vlt::RenderTile &tile);
  // After the render has ended: the snapshot becomes the buffers' pixels.
  void TakeFinalPixels();
  const Image<RgbPixel> &image() const { return image_; }
  StatusStage &stage() { return stage_; }

 private:
  vlt::TileManager *tile_manager_;
  vlt::RenderBuffers *buffers_;
  int last_sample_ = 0;
  float header_[2];
  Image<RgbPixel> image_;
  StatusStage stage_;
  // Guards the snapshot between tile writers and the records.
  std::mutex snapshot_mutex_;
  std::vector<vlt::float4> snapshot_;
};

// The combined pass as colours: r, g, b over the accumulated alpha, and 0
// where the alpha is 0 (a pixel no sample reached).
void GetRenderedData(vlt::RenderBuffers *buffers, Image<RgbPixel> *image);
RgbPixel CombinedToColor(const vlt::float4 &combined);
// Rows bottom-up, no sRGB tag, strongest PNG compression. False when the
// file could not be written.
bool WriteRenderedImage(const std::string &path, vlt::RenderBuffers *buffers);

// Fails before any work when the directory cannot take new files.
void CheckLightmapDirectoryWritable(const std::string &directory);
// The same for any directory; kind names it in the error ("scene").
void CheckDirectoryWritable(const char *kind, const std::string &directory);

}  // namespace lumo

#endif  // LUMO_DRIVERS_H
