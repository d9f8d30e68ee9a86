#ifndef VLT_RENDER_BAKE_H
#define VLT_RENDER_BAKE_H

// Baking: lighting evaluated at lightmap texels instead of camera pixels,
// in chunks of device shader tasks, with the variance of each texel's mean.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/types.h"
#include "util/vector.h"

namespace vlt {

struct BakeChunk;
class Device;
class DeviceScene;
class Progress;
class Scene;

// One bake input record per texel of one baked object.
class BakeData {
 public:
  BakeData(int object, size_t tri_offset, size_t num_pixels);
  ~BakeData();

  // A triangle of -1 marks a texel on no triangle.
  void set(size_t i, int prim, float2 uv, float dudx, float dudy, float dvdx, float dvdy);
  void set_null(size_t i);
  int object() const { return m_object; }
  size_t size() const { return m_num_pixels; }
  // The texel's two input records.
  uint4 data(size_t i) const;
  uint4 differentials(size_t i) const;
  bool is_valid(size_t i) const { return m_primitive[i] != -1; }

 private:
  int m_object;
  size_t m_tri_offset;
  size_t m_num_pixels;
  vector<int> m_primitive;
  vector<float> m_u;
  vector<float> m_v;
  vector<float> m_dudx;
  vector<float> m_dudy;
  vector<float> m_dvdx;
  vector<float> m_dvdy;
};

// Kinds 3 and 4 take one sample and one output record per texel.
bool is_antialiased_eval_type(int type);

class BakeManager {
 public:
  BakeManager();
  ~BakeManager();

  // The previous bake data stays the caller's to delete.
  BakeData *init(int object, size_t tri_offset, size_t num_pixels);
  // Texels per chunk: width x height raised to a power of two, at least 1.
  void set_shader_limit(size_t width, size_t height);
  void set_baking(bool value) { baking = value; }
  bool get_baking() const { return baking; }

  // Writes the mean of each valid texel into result and, when given, the
  // variance of that mean into second. False when cancelled; earlier
  // chunks stay written.
  bool bake(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress, int shader_type,
            int pass_filter, BakeData *bake_data, float4 result[], float4 second[] = nullptr);

  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  // Also releases the chunks kept for the next bake.
  void device_free(Device *device, DeviceScene *dscene);

  static int shader_type_to_pass_filter(int type, int pass_filter);

  bool need_update;
  int num_samples;
  int total_tasks;
  // Work of the running bake in texel-samples: valid texels x samples, and
  // how much of it the finished samples of the parts hold. A part reports
  // after each of its samples, so done grows with the real work, not by a
  // part count that empty parts of an atlas run up in no time.
  int64_t total_work = 0;
  std::atomic<int64_t> work_done{0};

 private:
  BakeData *bake_data;
  bool baking;
  size_t shader_limit;
  // Collected chunks whose host arrays later chunks reuse, in this bake
  // and the next: the first touch of fresh memory costs a page fault per
  // page, paid by the thread that sets chunks up while the workers wait.
  vector<std::unique_ptr<BakeChunk>> spare_chunks;
};

}  // namespace vlt

#endif  // VLT_RENDER_BAKE_H
