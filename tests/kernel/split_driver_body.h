// The body of the CPU stage driver, included inside a namespace of its own
// by each build of the stages (split_driver_*.cpp), after the kernel.

// A stage over every ray, or over queue_size items.
template <typename F>
void SplitLaunch(int items, F stage) {
  // Items run one after another in index order, so a stage has finished with every item before the
  // next stage starts, and stages may count into plain variables.
  for (int i = 0; i < items; i++) stage(i);
}

// Gives each ray its own slot in the arrays below, runs the stages in rounds until no ray is
// active, then adds the gathered light to the caller's buffer.
lumo_test::SplitRunCount RunSplitPiece(KernelContext *kg, const lumo_test::SplitPieceRun &piece) {
  // Rows are padded to the width the stages expect: a piece 20 wide and 12 high gets rows of 64,
  // so n is 768 rays, not 240.
  const int gx = split_row_width(piece.w);
  const int n = gx * piece.h;
  const int pass_stride = kg->constants.film.pass_stride;
  std::vector<uint> rng(n), light_flags(n), work_index(n), work_pool(n / SPLIT_GROUP_SIZE);
  std::vector<uint> queue_slots(size_t(n) * 5), queue_counters(SPLIT_QUEUE_COUNTERS);
  std::vector<float3> throughput(n), ao_alpha(n), ao_color(n);
  std::vector<float> transparency(n), outputs(size_t(n) * pass_stride);
  std::vector<RadianceAccumulator> L(n);
  std::vector<KernelRay> rays(n), ao_rays(n), light_rays(n);
  std::vector<BounceState> states(n);
  std::vector<HitRecord> hits(n);
  std::vector<ShadingPoint> sd(n), scratch(size_t(n) * 2);
  std::vector<ClosureEvalSums> light_evals(n);
  std::vector<SplitShadow> shadows(n);
  std::vector<uchar> ray_state(n);

  // These are bare pointers into the vectors above, so no vector may be resized while stages run.
  SplitBuffers b;
  b.rng = rng.data();
  b.throughput = throughput.data();
  b.transparency = transparency.data();
  b.L = L.data();
  b.ray = rays.data();
  b.state = states.data();
  b.hit = hits.data();
  b.sd = sd.data();
  b.scratch = scratch.data();
  b.ao_alpha = ao_alpha.data();
  b.ao_color = ao_color.data();
  b.ao_ray = ao_rays.data();
  b.light_eval = light_evals.data();
  b.light_flags = light_flags.data();
  b.light_ray = light_rays.data();
  b.shadow = shadows.data();
  b.ray_state = ray_state.data();
  b.queue_slots = queue_slots.data();
  b.queue_counters = queue_counters.data();
  b.work_index = work_index.data();
  b.work_pool = work_pool.data();
  b.outputs = outputs.data();
  b.queue_size = n;
  SplitPiece p = {piece.x, piece.y, piece.w, piece.h, piece.start_sample, piece.num_samples,
                  piece.origin_x, piece.origin_y, piece.parent_stride, piece.rng_state};

  lumo_test::SplitRunCount count;
  SplitLaunch(n, [&](int r) { split_data_init(kg, &b, &p, r); });
  // Samples of another pixel than the one below the ray's own column.
  auto count_stolen = [&](int r) {
    int px, py, sample;
    // Only columns are compared: with rows of 64, ray 70 stands in column 6, so a sample from
    // column 6 of another row is not counted.
    split_work_pixel(r, work_index[size_t(r)], piece.w, 0, &px, &py, &sample);
    if (ray_state[size_t(r)] != SPLIT_RAY_INACTIVE && px != r % gx) count.stolen_samples++;
  };
  for (int r = 0; r < n; r++) count_stolen(r);
  // Activity is checked only after eight rounds, so iterations is always eight times batches, even
  // if the last ray ended sooner.
  for (bool busy = true; busy;) {
    for (int it = 0; it < 8; it++) {
      SplitLaunch(n, [&](int r) { split_scene_intersect(kg, &b, r); });
      SplitLaunch(n, [&](int r) { split_lamp_emission(kg, &b, r); });
      SplitLaunch(n, [&](int r) { split_queue_enqueue(&b, r); });
      SplitLaunch(n, [&](int i) {
        // The ray is looked up before the stage runs and counted after it, when its work index and
        // state are up to date. A negative value marks an empty slot.
        const int r = split_queued_ray(&b, SPLIT_QUEUE_FINISH, i);
        split_background_buffer_update(kg, &b, &p, i);
        if (r >= 0) count_stolen(r);
      });
      SplitLaunch(n, [&](int i) { split_shader_eval(kg, &b, i); });
      SplitLaunch(n, [&](int i) {
        split_holdout_emission_blurring_pathtermination_ao(kg, &b, &p, i);
      });
      SplitLaunch(n, [&](int i) { split_direct_lighting(kg, &b, i); });
      SplitLaunch(2 * n, [&](int j) { split_shadow_blocked(kg, &b, j); });
      SplitLaunch(n, [&](int i) { split_next_iteration_setup(kg, &b, i); });
      count.iterations++;
    }
    count.batches++;
    busy = false;
    for (uchar s : ray_state) busy = busy || s != SPLIT_RAY_INACTIVE;
  }
  // This walks the piece's real pixels, not the padded rows. The start sample goes along because
  // the buffer may already hold earlier samples.
  for (int y = 0; y < piece.h; y++) {
    for (int x = 0; x < piece.w; x++) {
      split_sum_all_radiance(kg, piece.buffer, outputs.data(), x, y, piece.w, piece.h,
                             piece.origin_x, piece.origin_y, piece.parent_stride,
                             piece.start_sample);
    }
  }
  return count;
}
