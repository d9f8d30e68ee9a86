/*
 * Checks the sky model's state setup against known coefficients and radiances. A state is built
 * from turbidity, albedo and elevation, and holds nine coefficients and one radiance for each of
 * three channels. One test compares whole states with reference results, the next isolates single
 * table entries and single blends, and the last compares out-of-range inputs with states built at
 * the range ends. States are held by an owning pointer that frees them when a scope ends.
 */
#include "util/sky_model.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

namespace vlt {
namespace {

const double kHalfPi = 1.5707963267948966;

// States come from sky_model_state_alloc and have to go back through sky_model_state_free, not
// through delete. With this as its deleter, the pointer also frees the state when a fatal
// assertion leaves the test early.
struct SkyDeleter {
  void operator()(SkyModelState *s) const { sky_model_state_free(s); }
};
typedef std::unique_ptr<SkyModelState, SkyDeleter> SkyPtr;

SkyPtr Sky(double turbidity, double albedo, double elevation) {
  return SkyPtr(sky_model_state_alloc(turbidity, albedo, elevation));
}

// Model states computed by the authors' sample code over the XYZ datasets
// (turbidity, albedo, elevation, channel, nine config coefficients, radiance).
struct Reference {
  double turbidity, albedo, elevation;
  int channel;
  double config[9];
  double radiance;
};

// Five input states with one row per channel. Two lie on the limits, turbidity 1 with albedo and
// elevation 0, and turbidity 10 with albedo 1 and elevation pi/2; the other three fall between
// table entries and need blending.
const Reference kReferences[] = {
    {2.2000000000000002, 0.29999999999999999, 0.5, 0, {-1.0755434193365683, -0.16852491860115074, 1.2177222200532547, 0.2726694848782672, -2.8770914124889639, 1.0636653985457345, 0.073156836003031578, 2.0864535028976863, 0.67051943977020623}, 8.9494779699779645},
    {2.2000000000000002, 0.29999999999999999, 0.5, 1, {-1.0815972787293264, -0.16971668626208644, 1.267056971472559, 0.2276219324562041, -3.1633095040526111, 1.1091154007431159, 0.072316191193140686, 2.0097653482560034, 0.67231953607579176}, 9.6702182648277546},
    {2.2000000000000002, 0.29999999999999999, 0.5, 2, {-1.0925921342133511, -0.22939619167523745, -0.021648269897504579, 0.79658465213566554, 0.050933860672870319, 0.69335554295177215, 0.050547108873589083, 2.2639046216839649, 0.61651133761447907}, 15.046075468677497},
    {1, 0, 0, 0, {-1.1170009999999999, -0.18672620000000001, -11.13505, 12.598649999999999, -0.039373390000000001, 1.1675709999999999, 0.0071006860000000002, 3.5926779999999998, 0.60832960000000003}, 1.560219},
    {1, 0, 0, 1, {-1.127942, -0.1905548, -12.52356, 13.757989999999999, -0.03624732, 1.055453, 0.013850360000000001, 4.1769699999999998, 0.59283450000000004}, 1.632341},
    {1, 0, 0, 2, {-1.3100229999999999, -0.44076579999999999, -36.403399999999998, 36.832920000000001, -0.0081247620000000007, 0.52979609999999999, 0.011886330000000001, 3.1383200000000002, 0.51347779999999998}, 1.1680839999999999},
    {10, 1, 1.5707963267948966, 0, {-1.062181, -0.24234439999999999, 0.75775919999999997, 15.66938, -4.4622640000000002, -0.57428100000000004, 0.32622590000000001, 0.94616719999999999, 0.62328870000000003}, 25.23432},
    {10, 1, 1.5707963267948966, 1, {-1.067288, -0.24103920000000001, 0.71479610000000005, 17.8384, -4.3743990000000004, -0.65887770000000001, 0.33298309999999998, 1.0120659999999999, 0.61186450000000003}, 26.4178},
    {10, 1, 1.5707963267948966, 2, {-0.98631809999999998, -0.18033640000000001, 0.5810824, 4.5805699999999998, -3.8634539999999999, 0.5328174, 0.22728209999999999, 1.7711140000000001, 0.67918140000000005}, 31.102550000000001},
    {2.5, 0.69999999999999996, 0.90000000000000002, 0, {-1.0714727085890015, -0.17838108441017336, 1.6170333351133737, 1.7078312088603194, -4.1201849813488804, 0.75363031419773407, 0.055755038114264743, 1.5770195070781687, 0.67897740720105726}, 12.942039920352435},
    {2.5, 0.69999999999999996, 0.90000000000000002, 1, {-1.0778881913713534, -0.18063853521956752, 1.6677749450801747, 1.634111873162815, -4.4891876944313482, 0.77271244664109595, 0.058846413899337639, 1.4904673189516013, 0.68218198431661936}, 13.82163210220539},
    {2.5, 0.69999999999999996, 0.90000000000000002, 2, {-1.0661630417807835, -0.18559506080665744, 0.48176059574093205, 0.42858256562517022, 0.092910986116118616, 0.57639405629505958, 0.060811364927977646, 2.8644419305239617, 0.6317969526291678}, 23.531380288623488},
    {7.2999999999999998, 0.14999999999999999, 0.050000000000000003, 0, {-1.3981823221214327, -0.46518278776801614, -1.7530374433117752, 1.8954972421740626, -0.044543745380462581, 0.45643048333771352, 0.13942586910274937, 2.2085645679846375, 0.653078000007983}, 3.4191018718077544},
    {7.2999999999999998, 0.14999999999999999, 0.050000000000000003, 1, {-1.4167040144064174, -0.48036389136719143, -1.8723092126122847, 2.000234475373476, -0.04116554583871395, 0.47229514535411532, 0.12277342854620744, 2.3043772199211014, 0.64781493407476531}, 3.53634382143637},
    {7.2999999999999998, 0.14999999999999999, 0.050000000000000003, 2, {-1.4678027615899918, -0.62171970003982779, -8.4256045722507462, 8.5774442699198303, -0.014866879071446843, 0.48552851707370515, 0.023525440455368793, 2.4999991188126884, 0.63812938005246767}, 2.8769058456228169},
};

TEST(SkyModel, MatchesReferenceStates) {
  for (const Reference &r : kReferences) {
    SkyPtr s = Sky(r.turbidity, r.albedo, r.elevation);
    SCOPED_TRACE(testing::Message() << "T " << r.turbidity << " albedo " << r.albedo << " elevation "
                                    << r.elevation << " channel " << r.channel);
    for (int i = 0; i < 9; i++) {
      // The tolerance is relative, because the coefficients range from below 0.01 to above 36.
      // Many are negative, so the absolute value keeps the bound positive; the radiances are all
      // positive and need no such step.
      EXPECT_NEAR(s->configs[r.channel][i], r.config[i], 1e-13 * std::fabs(r.config[i])) << i;
    }
    EXPECT_NEAR(s->radiances[r.channel], r.radiance, 1e-13 * r.radiance);
    // The state must keep the inputs exactly as given, hence no tolerance here.
    EXPECT_EQ(s->turbidity, r.turbidity);
    EXPECT_EQ(s->albedo, r.albedo);
    EXPECT_EQ(s->elevation, r.elevation);
    // The same constant is expected for every state, whatever the inputs.
    EXPECT_EQ(s->solar_radius, 0.00445058959258554);
  }
}

// Expected values below are read off hosek_wilkie_xyz.txt: [config X] and
// [radiance X], albedo block and turbidity row as named.
TEST(SkyModel, TableCorners) {
  // Turbidity 10 has no row above it; elevation pi/2 gives x = 1, so only
  // the last control point of albedo 0, turbidity 10 counts.
  {
    SkyPtr s = Sky(10.0, 0.0, kHalfPi);
    const double last[9] = {-1.018938e+000, -1.804153e-001, -6.354054e-002, 1.573150e+001, -4.386999e+000,
                            6.211115e-001,  5.294648e-001,  1.580749e+000,  6.586655e-001};
    for (int i = 0; i < 9; i++) {
      // Exact equality is possible because a single table entry with weight one is copied without
      // rounding. Any small weight leaking in from a neighbouring control point or row would show
      // up here.
      EXPECT_EQ(s->configs[0][i], last[i]) << i;
    }
    EXPECT_EQ(s->radiances[0], 1.598882e+001);
  }
  // Elevation 0 gives x = 0: only the first control point. Turbidity 1 is
  // row 0 alone.
  {
    SkyPtr s = Sky(1.0, 0.0, 0.0);
    const double first[9] = {-1.117001e+000, -1.867262e-001, -1.113505e+001, 1.259865e+001, -3.937339e-002,
                             1.167571e+000,  7.100686e-003,  3.592678e+000,  6.083296e-001};
    for (int i = 0; i < 9; i++) {
      EXPECT_EQ(s->configs[0][i], first[i]) << i;
    }
    EXPECT_EQ(s->radiances[0], 1.560219e+000);
  }
  // Turbidity 2.5 blends rows 1 and 2 (turbidity 2 and 3) half and half.
  {
    SkyPtr s = Sky(2.5, 0.0, 0.0);
    // Elevation 0 leaves only the first control point, so the turbidity blend stands alone: the
    // mean of -1.113253 and -1.129483 is -1.121368. Blending can round, so these checks allow a
    // few units in the last place instead of demanding exact equality.
    EXPECT_DOUBLE_EQ(s->configs[0][0], 0.5 * -1.113253e+000 + 0.5 * -1.129483e+000);
    EXPECT_DOUBLE_EQ(s->configs[0][8], 0.5 * 6.302710e-001 + 0.5 * 6.339777e-001);
    EXPECT_DOUBLE_EQ(s->radiances[0], 0.5 * 1.533049e+000 + 0.5 * 1.471043e+000);
  }
  // Albedo 0.3 blends the albedo blocks 0.7 : 0.3.
  {
    SkyPtr s = Sky(1.0, 0.3, kHalfPi);
    // Turbidity 1 and elevation pi/2 each select a single entry, leaving just the two albedo
    // blocks to mix: 0.7 * 7.304788 + 0.3 * 16.44988 is about 10.0483.
    EXPECT_DOUBLE_EQ(s->radiances[0], 0.7 * 7.304788e+000 + 0.3 * 1.644988e+001);
  }
}

TEST(SkyModel, OutOfRangeInputsReadTheTableEdges) {
  // The sky node passes turbidities down to 0; below 1 there is no row
  // t - 1, so the lookup uses turbidity 1. Above 10 it uses turbidity 10.
  // Elevations outside [0, pi/2] use the nearest end.
  struct Case {
    double turbidity, elevation;
    double table_turbidity, table_elevation;
  };
  // Each row pairs an input with the in-range values it must act like. The NaN row expects
  // turbidity 1; since every ordered comparison with NaN is false, a check written only as "less
  // than 1" would let it through to the table lookup.
  const Case cases[] = {
      {0.0, 0.4, 1.0, 0.4},
      {0.5, 0.4, 1.0, 0.4},
      {std::nan(""), 0.4, 1.0, 0.4},
      {12.0, 0.4, 10.0, 0.4},
      {3.0, -0.2, 3.0, 0.0},
      {3.0, 2.0, 3.0, kHalfPi},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "T " << c.turbidity << " elevation " << c.elevation);
    // Both states use albedo 0.6, which lies inside its range, so only turbidity and elevation are
    // put to the test.
    SkyPtr got = Sky(c.turbidity, 0.6, c.elevation);
    SkyPtr want = Sky(c.table_turbidity, 0.6, c.table_elevation);
    for (int ch = 0; ch < 3; ch++) {
      for (int i = 0; i < 9; i++) {
        // Two equal infinities would pass the comparison below, so finiteness is checked
        // separately and first.
        ASSERT_TRUE(std::isfinite(got->configs[ch][i]));
        EXPECT_EQ(got->configs[ch][i], want->configs[ch][i]);
      }
      // Only coefficients and radiances are compared; the inputs stored in the two states are left
      // out.
      EXPECT_EQ(got->radiances[ch], want->radiances[ch]);
    }
  }
}

}  // namespace
}  // namespace vlt
