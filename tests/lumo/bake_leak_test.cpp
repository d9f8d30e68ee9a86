// Light only where light can arrive: closed rooms stay black, surfaces
// pushed into other geometry take the light of their visible part, and
// the post-processing spreads nothing across a shadow into the dark. The
// scenes are lit by a sun alone (no sky), so a texel that no sun ray can
// reach is exactly 0 as baked, and stays 0 in the shipped lightmap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lumo/bake_scenes.h"

namespace lumo {
namespace {

using namespace bake_scenes;

// The six faces of the box [lo, hi], facing out (or in, for a room).
void AddBox(std::vector<Quad> *quads, float3 lo, float3 hi, bool out, int material = 0) {
  const float s = out ? 1.0f : -1.0f;
  auto c = [&](int i, int j, int k) {
    return V(i ? hi.x : lo.x, j ? hi.y : lo.y, k ? hi.z : lo.z);
  };
  quads->push_back({c(0, 0, 0), c(0, 1, 0), c(0, 1, 1), c(0, 0, 1), V(-s, 0, 0), material, true});
  quads->push_back({c(1, 0, 0), c(1, 1, 0), c(1, 1, 1), c(1, 0, 1), V(s, 0, 0), material, true});
  quads->push_back({c(0, 0, 0), c(1, 0, 0), c(1, 0, 1), c(0, 0, 1), V(0, -s, 0), material, true});
  quads->push_back({c(0, 1, 0), c(1, 1, 0), c(1, 1, 1), c(0, 1, 1), V(0, s, 0), material, true});
  quads->push_back({c(0, 0, 0), c(1, 0, 0), c(1, 1, 0), c(0, 1, 0), V(0, 0, -s), material, true});
  quads->push_back({c(0, 0, 1), c(1, 0, 1), c(1, 1, 1), c(0, 1, 1), V(0, 0, s), material, true});
}

// An axis-aligned rectangle in the plane `axis` = at, spanning [a0, a1] x
// [b0, b1] in the other two axes (in x, y, z order), facing `sign`.
Quad Rect(int axis, float at, float a0, float a1, float b0, float b1, float sign) {
  auto p = [&](float a, float b) {
    if (axis == 0) return V(at, a, b);
    if (axis == 1) return V(a, at, b);
    return V(a, b, at);
  };
  float3 n = V(0, 0, 0);
  (axis == 0 ? n.x : axis == 1 ? n.y : n.z) = sign;
  return {p(a0, b0), p(a1, b0), p(a1, b1), p(a0, b1), n, 0, true};
}

bool Inside(const float3 &p, float3 lo, float3 hi, float margin = 0.0f) {
  return p.x > lo.x + margin && p.x < hi.x - margin && p.y > lo.y + margin &&
         p.y < hi.y - margin && p.z > lo.z + margin && p.z < hi.z - margin;
}

// A sun from above, tilted towards +y; white surfaces, no sky.
LightScene SunScene() {
  LightScene s;
  s.materials = R"([{"name": "white"}])";
  s.lights = R"([{"type": "sun", "strength": 2, "size": 0,
                  "instances": [{"position": [0, 0, 10], "rotation": [0, -60, 0]}]}])";
  s.resolution = 24.0f;
  return s;
}

const std::vector<std::string> kNoSky = {"--bg-strength", "0"};

struct DarkCase {
  const char *what;
  std::function<void(LightScene *)> build;
  // The texels no light can reach.
  std::function<bool(const float3 &)> dark;
};

TEST(BakeLeaks, NoLightWhereNoneArrives) {
  const DarkCase cases[] = {
      {"closed thick-walled box",
       [](LightScene *s) {
         AddBox(&s->quads, V(-1, -1, -1), V(1, 1, 1), true);
         AddBox(&s->quads, V(-0.7f, -0.7f, -0.7f), V(0.7f, 0.7f, 0.7f), false);
       },
       [](const float3 &p) { return Inside(p, V(-0.8f, -0.8f, -0.8f), V(0.8f, 0.8f, 0.8f)); }},
      {"slab with an opening closed by a pane",
       [](LightScene *s) {
         // A roof slab z in [0, 0.3] around an opening |x|, |y| < 0.3,
         // closed half way down by a thin pane.
         const float o = 0.3f, t = 0.3f;
         for (float sign : {1.0f, -1.0f}) {
           const float z = sign > 0 ? t : 0.0f;
           s->quads.push_back(Rect(2, z, -1, 1, -1, -o, sign));
           s->quads.push_back(Rect(2, z, -1, 1, o, 1, sign));
           s->quads.push_back(Rect(2, z, -1, -o, -o, o, sign));
           s->quads.push_back(Rect(2, z, o, 1, -o, o, sign));
           // Outer edges of the slab and the reveals of the opening.
           s->quads.push_back(Rect(0, sign, -1, 1, 0, t, sign));
           s->quads.push_back(Rect(1, sign, -1, 1, 0, t, sign));
           s->quads.push_back(Rect(0, sign * o, -o, o, 0, t, -sign));
           s->quads.push_back(Rect(1, sign * o, -o, o, 0, t, -sign));
         }
         AddBox(&s->quads, V(-o, -o, 0.14f), V(o, o, 0.16f), true);
       },
       // The inner halves of the reveals and the underside.
       [](const float3 &p) {
         return (Inside(p, V(-0.31f, -0.31f, -1), V(0.31f, 0.31f, 0.14f))) ||
                Inside(p, V(-0.99f, -0.99f, -1), V(0.99f, 0.99f, 1e-5f));
       }},
      {"box resting on a floor",
       [](LightScene *s) {
         s->quads.push_back(Square(0, 0, 0, 3.0f, true, 0, true));
         AddBox(&s->quads, V(-0.4f, -0.4f, 0), V(0.4f, 0.4f, 0.5f), true);
       },
       // Texels within a texel of the box's edge show the floor beside it
       // to a viewer's bilinear lookups, and bake a point of it.
       [](const float3 &p) {
         const float t = 1.0f / 24.0f;
         return Inside(p, V(-0.4f + t, -0.4f + t, -1), V(0.4f - t, 0.4f - t, 1e-5f));
       }},
      {"thin slab",
       [](LightScene *s) { AddBox(&s->quads, V(-0.5f, -0.5f, 0.5f), V(0.5f, 0.5f, 0.52f), true); },
       [](const float3 &p) { return Inside(p, V(-0.49f, -0.49f, 0), V(0.49f, 0.49f, 0.50001f)); }},
  };
  for (const DarkCase &c : cases) {
    LightScene s = SunScene();
    c.build(&s);
    const std::vector<Texel> texels = BakeTexels(s, kNoSky, 16);
    int dark = 0, lit = 0, raw_leaks = 0, shipped_leaks = 0;
    double brightest = 0.0, worst = 0.0;
    for (const Texel &t : texels) {
      if (!c.dark(t.p)) {
        lit += t.value > 0.0;
        brightest = std::max(brightest, t.value);
      }
    }
    for (const Texel &t : texels) {
      if (!c.dark(t.p)) continue;
      ++dark;
      raw_leaks += t.value != 0.0;
      shipped_leaks += t.final != 0.0;
      worst = std::max(worst, t.final);
    }
    EXPECT_GT(dark, 20) << c.what;
    EXPECT_GT(lit, 20) << c.what;
    EXPECT_EQ(raw_leaks, 0) << c.what << ": " << dark << " dark texels";
    EXPECT_EQ(shipped_leaks, 0) << c.what << ": " << dark << " dark texels, brightest shipped "
                                << worst << " against " << brightest << " lit";
  }
}

// Box B runs through a wall of box A; a sun straight down and black
// surfaces, so every up-facing texel the sun reaches holds the same light.
// Texels of B's top whose centre lies inside A but whose footprint reaches
// out of it show the visible part, not black. A large A puts its far
// walls and its top out of the reach of short probe rays, so that a point
// just inside it sees back faces in only half of the directions.
TEST(BakeLeaks, ContactsTakeTheLightOfTheirVisiblePart) {
  struct ContactCase {
    const char *what;
    float3 a_lo, a_hi, b_lo, b_hi;
  };
  const ContactCase cases[] = {
      {"small box", V(-0.5f, -0.5f, -0.5f), V(0.5f, 0.5f, 0.5f), V(0.2f, -0.3f, -0.3f),
       V(1.2f, 0.3f, 0.3f)},
      {"large box", V(-1.5f, -1.0f, -1.0f), V(0.5f, 1.0f, 1.0f), V(0.2f, -0.3f, -0.3f),
       V(1.2f, 0.3f, 0.3f)},
  };
  for (const ContactCase &c : cases) {
    LightScene s;
    s.materials = R"([{"name": "black", "baseColor": [0, 0, 0]}])";
    s.lights = R"([{"type": "sun", "strength": 2, "size": 0,
                    "instances": [{"position": [0, 0, 10], "rotation": [0, -90, 0]}]}])";
    s.resolution = 24.0f;
    AddBox(&s.quads, c.a_lo, c.a_hi, true);
    AddBox(&s.quads, c.b_lo, c.b_hi, true);
    const BakedScene baked = BakeScene(s, kNoSky, 16);
    const double texel = 1.0 / s.resolution;
    double open = 0.0;
    int n = 0;
    for (const Texel &t : baked.texels) {
      if (std::fabs(t.p.z - c.a_hi.z) < 1e-5f) {
        open += t.value;
        ++n;
      }
    }
    ASSERT_GT(n, 100) << c.what;
    open /= n;
    ASSERT_GT(open, 0.0) << c.what;
    int visible = 0, contact = 0, dark = 0;
    for (const Texel &t : baked.texels) {
      if (std::fabs(t.p.z - c.b_hi.z) > 1e-5f || t.p.x < c.a_hi.x - texel) continue;
      ++visible;
      contact += t.p.x < c.a_hi.x;
      if (std::fabs(t.final - open) > 0.02 * open + 3.0 * std::sqrt(t.variance)) {
        ++dark;
        ADD_FAILURE() << c.what << ": texel at x " << t.p.x << ", y " << t.p.y << ": "
                      << t.final << " raw " << t.value << " alpha " << t.alpha << " against "
                      << open;
      }
    }
    EXPECT_GT(contact, 5) << c.what;
    EXPECT_GT(visible, 100) << c.what;
    EXPECT_EQ(dark, 0) << c.what;
    // As shown on B's top (quad 11), up to the line where it leaves A.
    int seen = 0, black = 0;
    for (float x = c.a_hi.x + 0.002f; x < c.b_hi.x - texel; x += 0.25f * float(texel)) {
      for (float y = c.b_lo.y + float(texel); y < c.b_hi.y - float(texel); y += 0.05f) {
        const double l = baked.shipped(11, V(x, y, c.b_hi.z));
        ++seen;
        if (!(std::fabs(l - open) <= 0.05 * open)) {
          if (++black <= 5) ADD_FAILURE() << c.what << ": shown " << l << " at x " << x
                                          << ", y " << y << " against " << open;
        }
      }
    }
    EXPECT_GT(seen, 100) << c.what;
    EXPECT_EQ(black, 0) << c.what << ": of " << seen;
  }
}

// The faces of the box [lo, hi] but its bottom, facing out or in: a
// shell standing on a slab that closes it.
void AddOpenBox(std::vector<Quad> *quads, float3 lo, float3 hi, bool out) {
  std::vector<Quad> box;
  AddBox(&box, lo, hi, out);
  for (size_t i = 0; i < box.size(); i++) {
    if (i != 4) quads->push_back(box[i]);
  }
}

struct ShownDarkCase {
  const char *what;
  std::function<void(LightScene *)> build;
  // Points of surfaces no light reaches, as (quad, point).
  std::function<void(std::vector<std::pair<int, float3>> *)> dark;
};

// Seen on its geometry, the shipped lightmap is black wherever no light
// arrives, up to the walls, boards and roofs that keep the light out:
// texels whose footprint reaches under one take the light of the side
// they show. Walls a few texels thick, so that no texel reaches both
// sides.
TEST(BakeLeaks, ShownBlackWhereNoLightArrives) {
  auto grid = [](std::vector<std::pair<int, float3>> *points, int quad, float3 o, float3 a,
                 float3 b, int n) {
    for (int i = 0; i <= n; i++) {
      for (int j = 0; j <= n; j++) {
        const float s = float(i) / float(n), t = float(j) / float(n);
        points->push_back({quad, V(o.x + s * a.x + t * b.x, o.y + s * a.y + t * b.y,
                                   o.z + s * a.z + t * b.z)});
      }
    }
  };
  const ShownDarkCase cases[] = {
      {"closed room on a sunlit terrace, its window closed by a board",
       [](LightScene *s) {
         // Quad 0: the terrace slab, running under the walls. Walls 0.1
         // thick with a window x in [-0.2, 0.2], z in [0.2, 0.4] in the
         // wall at y > 0; a board 0.05 thick set into the wall closes it.
         s->quads.push_back(Square(0, 0, 0, 3.0f, true, 0, true));
         const float in = 0.6f, out = 0.7f, top = 0.6f, roof = 0.7f;
         std::vector<Quad> walls;
         AddOpenBox(&walls, V(-out, -out, 0), V(out, out, roof), true);
         AddOpenBox(&walls, V(-in, -in, 0), V(in, in, top), false);
         for (const Quad &q : walls) {
           const bool window_wall = std::fabs(q.n.y) > 0.5f && q.a.y > 0.0f;
           if (!window_wall) {
             s->quads.push_back(q);
             continue;
           }
           const float y = q.a.y, h = q.c.z;
           const float side = q.n.y;
           const float e = std::fabs(q.a.x);
           s->quads.push_back(Rect(1, y, -e, -0.2f, 0, h, side));
           s->quads.push_back(Rect(1, y, 0.2f, e, 0, h, side));
           s->quads.push_back(Rect(1, y, -0.2f, 0.2f, 0, 0.2f, side));
           s->quads.push_back(Rect(1, y, -0.2f, 0.2f, 0.4f, h, side));
         }
         // The reveals (quads 17 to 20), across the wall.
         s->quads.push_back(Rect(2, 0.2f, -0.2f, 0.2f, in, out, 1));
         s->quads.push_back(Rect(2, 0.4f, -0.2f, 0.2f, in, out, -1));
         s->quads.push_back(Rect(0, -0.2f, in, out, 0.2f, 0.4f, 1));
         s->quads.push_back(Rect(0, 0.2f, in, out, 0.2f, 0.4f, -1));
         AddBox(&s->quads, V(-0.25f, 0.64f, 0.15f), V(0.25f, 0.69f, 0.45f), true);
       },
       [&](std::vector<std::pair<int, float3>> *p) {
         const float in = 0.6f - 0.002f;
         grid(p, 0, V(-in, -in, 0), V(2 * in, 0, 0), V(0, 2 * in, 0), 60);
         // The reveals between the room and the board.
         grid(p, 17, V(-0.198f, 0.601f, 0.2f), V(0.396f, 0, 0), V(0, 0.038f, 0), 20);
         grid(p, 18, V(-0.198f, 0.601f, 0.4f), V(0.396f, 0, 0), V(0, 0.038f, 0), 20);
         grid(p, 19, V(-0.2f, 0.601f, 0.202f), V(0, 0.038f, 0), V(0, 0, 0.196f), 20);
         grid(p, 20, V(0.2f, 0.601f, 0.202f), V(0, 0.038f, 0), V(0, 0, 0.196f), 20);
       }},
      {"house under a roof that overhangs its walls, black surfaces",
       [](LightScene *s) {
         // Quad 0 the ground; 1 to 5 the house, whose walls run up into
         // the roof slab (6 to 11, its underside 10), which overhangs
         // them by 0.3. The sun, 60 degrees up, shades the top 0.52 of
         // the wall it faces; black surfaces pass no light on.
         s->materials = R"([{"name": "black", "baseColor": [0, 0, 0]}])";
         s->quads.push_back(Square(0, 0, 0, 4.0f, true, 0, true));
         AddOpenBox(&s->quads, V(-0.5f, -0.5f, 0), V(0.5f, 0.5f, 1.1f), true);
         AddBox(&s->quads, V(-0.8f, -0.8f, 1.0f), V(0.8f, 0.8f, 1.2f), true);
       },
       [&](std::vector<std::pair<int, float3>> *p) {
         const float a = 0.5f, b = 0.48f, z0 = 0.6f, h = 0.398f;
         grid(p, 1, V(-a, -b, z0), V(0, 2 * b, 0), V(0, 0, h), 24);
         grid(p, 2, V(a, -b, z0), V(0, 2 * b, 0), V(0, 0, h), 24);
         grid(p, 3, V(-b, -a, z0), V(2 * b, 0, 0), V(0, 0, h), 24);
         grid(p, 4, V(-b, a, z0), V(2 * b, 0, 0), V(0, 0, h), 24);
         // The soffit outside the walls, up to them.
         grid(p, 10, V(0.502f, -0.79f, 1.0f), V(0.288f, 0, 0), V(0, 1.58f, 0), 24);
         grid(p, 10, V(-0.79f, -0.79f, 1.0f), V(0.288f, 0, 0), V(0, 1.58f, 0), 24);
         grid(p, 10, V(-0.79f, 0.502f, 1.0f), V(1.58f, 0, 0), V(0, 0.288f, 0), 24);
         grid(p, 10, V(-0.79f, -0.79f, 1.0f), V(1.58f, 0, 0), V(0, 0.288f, 0), 24);
       }},
  };
  for (const ShownDarkCase &c : cases) {
    LightScene s = SunScene();
    c.build(&s);
    const BakedScene baked = BakeScene(s, kNoSky, 16);
    double brightest = 0.0;
    for (const Texel &t : baked.texels) brightest = std::max(brightest, t.value);
    EXPECT_GT(brightest, 0.1) << c.what;
    std::vector<std::pair<int, float3>> points;
    c.dark(&points);
    int lit = 0;
    double worst = 0.0;
    std::pair<int, float3> where;
    for (const auto &q : points) {
      const double l = baked.shipped(q.first, q.second);
      ASSERT_FALSE(std::isnan(l)) << c.what << ": quad " << q.first;
      lit += l != 0.0;
      if (l > worst) {
        worst = l;
        where = q;
      }
    }
    EXPECT_EQ(lit, 0) << c.what << ": of " << points.size() << " points; brightest " << worst
                      << " on quad " << where.first << " at (" << where.second.x << ", "
                      << where.second.y << ", " << where.second.z << ") against " << brightest
                      << " lit";
  }
}

}  // namespace
}  // namespace lumo
