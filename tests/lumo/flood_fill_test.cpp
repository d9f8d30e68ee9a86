#include "lumo/flood_fill.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/math.h"

namespace lumo {
namespace {

constexpr float kLimit = 0.5f;

// Picture notation: '.' dark texel, 'A'..'Z' a bright texel whose value
// names it, '*' a masked bright texel, 'x' a masked dark texel. In the
// expected picture a lowercase letter is a texel filled from that seed.
struct Grid {
  Image<vlt::float4> light;
  Image<vlt::float4> variance;
  Image<bool> mask;
};

float SeedValue(char c) { return 1.0f + static_cast<float>(c - 'A'); }

Grid Parse(const std::vector<std::string> &rows) {
  const int w = static_cast<int>(rows[0].size());
  const int h = static_cast<int>(rows.size());
  Grid g{Image<vlt::float4>(w, h), Image<vlt::float4>(w, h), Image<bool>(w, h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const char c = rows[y][x];
      if (c >= 'A' && c <= 'Z') {
        const float v = SeedValue(c);
        g.light.at(x, y) = {v, 0.0f, 0.0f, 10.0f * v};
        g.variance.at(x, y) = {v, v, 2.0f * v, 3.0f * v};
      } else if (c == '*') {
        g.light.at(x, y) = {0.0f, 9.0f, 0.0f, 1.0f};
      }
      g.mask.at(x, y) = c == '*' || c == 'x';
    }
  }
  return g;
}

std::vector<std::string> Picture(const Grid &g) {
  std::vector<std::string> rows;
  for (int y = 0; y < g.light.height(); ++y) {
    std::string row;
    for (int x = 0; x < g.light.width(); ++x) {
      const vlt::float4 &t = g.light.at(x, y);
      if (g.mask.at(x, y) && t.y == 9.0f) {
        row += '*';
      } else if (t.x == 0.0f) {
        row += g.mask.at(x, y) ? 'x' : '.';
      } else {
        const char seed = static_cast<char>('A' + static_cast<int>(t.x) - 1);
        row += g.mask.at(x, y) ? static_cast<char>(seed - 'A' + 'a') : seed;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// Filled texels are drawn lowercase by comparing with the input.
std::vector<std::string> Flood(const std::vector<std::string> &rows, int generations) {
  Grid g = Parse(rows);
  FloodDark(kLimit, generations, g.mask, &g.light, &g.variance);
  std::vector<std::string> out = Picture(g);
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rows[y].size(); ++x) {
      const char before = rows[y][x];
      if ((before == '.' || before == 'x') && out[y][x] != before) {
        out[y][x] = static_cast<char>(std::tolower(out[y][x]));
      }
    }
  }
  return out;
}

TEST(FloodFillTest, Pictures) {
  struct Case {
    const char *name;
    std::vector<std::string> in;
    int generations;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"limit 0 acts as 1", {"A...."}, 0, {"Aa..."}},
      {"one generation", {"A...."}, 1, {"Aa..."}},
      {"two generations reach two steps", {"A...."}, 2, {"Aaa.."}},
      {"waves meet", {"A.....B"}, 10, {"AaaabbB"}},
      // Seeds queue in row order: A is ahead of B, so the texel below A and
      // right of B takes A.
      {"tie goes to the earlier seed", {".A", "B."}, 5, {"aA", "Ba"}},
      {"masked bright neither seeds nor fills", {"A.*.", "...*", "..*."}, 10,
       {"Aa*.", "aaa*", "aa*."}},
      {"masked dark is filled", {"AxX."}, 10, {"AaXx"}},
      {"all dark stays", {"...", "..."}, 10, {"...", "..."}},
      {"only masked seeds", {"*..", ".x."}, 10, {"*..", ".x."}},
      {"no diagonal steps", {"A.", ".."}, 1, {"Aa", "a."}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Flood(c.in, c.generations), c.expect) << c.name;
  }
}

TEST(FloodFillTest, CopiesAllFourComponentsOfBothImages) {
  Grid g = Parse({"A."});
  FloodDark(kLimit, 1, g.mask, &g.light, &g.variance);
  EXPECT_EQ(g.light.at(1, 0), g.light.at(0, 0));
  EXPECT_EQ(g.light.at(1, 0).w, 10.0f);
  EXPECT_EQ(g.variance.at(1, 0), vlt::make_float4(1.0f, 1.0f, 2.0f, 3.0f));
}

TEST(FloodFillTest, FillsTexelsDarkInEveryChannelAndWithoutResult) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    vlt::float4 texel;
    bool dark;
  };
  const Case cases[] = {
      {{kLimit, 0.0f, 0.0f, 0.0f}, false},
      {{0.0f, kLimit, 0.0f, 0.0f}, false},
      {{0.0f, 0.0f, kLimit, 0.0f}, false},
      {{0.0f, 0.0f, nan, 0.0f}, false},
      {{0.49f, 0.49f, 0.49f, 0.0f}, true},
      // A bake result, however dark, is kept and seeds.
      {{0.49f, 0.49f, 0.49f, 1.0f}, false},
      {{0.0f, 0.0f, 0.0f, 0.5f}, false},
  };
  for (const Case &c : cases) {
    // The texel sits between a bright seed and a dark texel.
    Image<vlt::float4> light(3, 1);
    Image<vlt::float4> variance(3, 1);
    Image<bool> mask(3, 1);
    light.at(0, 0) = {5.0f, 5.0f, 5.0f, 1.0f};
    light.at(1, 0) = c.texel;
    FloodDark(kLimit, 1, mask, &light, &variance);
    if (c.dark) {
      EXPECT_EQ(light.at(1, 0).x, 5.0f);
      EXPECT_EQ(light.at(2, 0).x, 0.0f);  // only one generation
    } else {
      // Not overwritten, and itself the seed of the rightmost texel.
      EXPECT_EQ(std::memcmp(&light.at(1, 0), &c.texel, sizeof(c.texel)), 0);
      EXPECT_EQ(std::memcmp(&light.at(2, 0), &c.texel, sizeof(c.texel)), 0);
    }
  }
}

TEST(FloodFillDeathTest, VarianceSizeMustMatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Image<vlt::float4> light(4, 3);
  Image<bool> mask(4, 3);
  Image<vlt::float4> narrow(3, 3);
  Image<vlt::float4> short_image(4, 2);
  EXPECT_DEATH(FloodDark(kLimit, 1, mask, &light, &narrow), "width == variance->width\\(\\)");
  EXPECT_DEATH(FloodDark(kLimit, 1, mask, &light, &short_image),
               "height == variance->height\\(\\)");
}

}  // namespace
}  // namespace lumo
