#ifndef TESTS_COMMON_CHI_SQUARE_H
#define TESTS_COMMON_CHI_SQUARE_H

// Pearson's chi-square test of a sampler against the probabilities its pdf
// gives each bin, for plain bins and for directions. Bins expected to hold
// fewer than 5 samples are pooled, as the test needs. Seeds are the
// caller's, so a result is reproducible.

#include <cmath>
#include <functional>
#include <vector>

namespace lumo_test {

// Upper regularised incomplete gamma Q(a, x).
inline double UpperIncompleteGammaQ(double a, double x) {
  if (x <= 0.0) {
    return 1.0;
  }
  const double log_prefix = -x + a * std::log(x) - std::lgamma(a);
  if (x < a + 1.0) {
    // Series for P, then Q = 1 - P.
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < 1000; n++) {
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-15) {
        break;
      }
    }
    return 1.0 - sum * std::exp(log_prefix);
  }
  // Continued fraction for Q (modified Lentz).
  const double tiny = 1e-300;
  double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int i = 1; i < 1000; i++) {
    double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    d = std::fabs(d) < tiny ? tiny : d;
    c = b + an / c;
    c = std::fabs(c) < tiny ? tiny : c;
    d = 1.0 / d;
    double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-15) {
      break;
    }
  }
  return std::exp(log_prefix) * h;
}

// p-value of observed counts against expected probabilities (summing to 1).
inline double ChiSquarePValue(const std::vector<double> &observed,
                              const std::vector<double> &probability, double samples) {
  double chi2 = 0.0, pooled_observed = 0.0, pooled_expected = 0.0;
  int bins = 0;
  for (size_t i = 0; i < observed.size(); i++) {
    double expected = probability[i] * samples;
    if (expected < 5.0) {
      pooled_observed += observed[i];
      pooled_expected += expected;
      continue;
    }
    chi2 += (observed[i] - expected) * (observed[i] - expected) / expected;
    bins++;
  }
  if (pooled_expected >= 5.0) {
    chi2 += (pooled_observed - pooled_expected) * (pooled_observed - pooled_expected) /
            pooled_expected;
    bins++;
  }
  if (bins < 2) {
    return 0.0;
  }
  return UpperIncompleteGammaQ(0.5 * (bins - 1), 0.5 * chi2);
}

// Draws samples through draw (which returns a bin in [0, bins) or -1 for a
// sample outside every bin, counted as a failure) and tests the counts.
inline double ChiSquareTest(int bins, int samples, const std::function<int()> &draw,
                            const std::function<double(int)> &bin_probability) {
  std::vector<double> observed(bins, 0.0), probability(bins);
  for (int i = 0; i < samples; i++) {
    int bin = draw();
    if (bin < 0 || bin >= bins) {
      return 0.0;
    }
    observed[bin] += 1.0;
  }
  for (int b = 0; b < bins; b++) {
    probability[b] = bin_probability(b);
  }
  return ChiSquarePValue(observed, probability, samples);
}


// Directions about the z axis of the caller's frame, binned by (cos theta,
// phi): cos_bins rows over [-1, 1] and phi_bins columns over [-pi, pi), so
// every cell has the same solid angle. The last bin takes the samples that
// produced no direction, expected with the probability the pdf leaves
// outside the sphere (a sampler that fails where its pdf is 0).
struct DirectionBins {
  int cos_bins;
  int phi_bins;

  int Cells() const { return cos_bins * phi_bins + 1; }
  int NoSampleCell() const { return cos_bins * phi_bins; }

  // -1 for a non-unit or non-finite direction.
  int Cell(double x, double y, double z) const {
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(std::fabs(length - 1.0) < 1e-4)) {
      return -1;
    }
    const double pi = 3.14159265358979323846;
    int c = int((z / length + 1.0) * 0.5 * cos_bins);
    int p = int((std::atan2(y, x) + pi) / (2.0 * pi) * phi_bins);
    c = c < 0 ? 0 : (c >= cos_bins ? cos_bins - 1 : c);
    p = p < 0 ? 0 : (p >= phi_bins ? phi_bins - 1 : p);
    return c * phi_bins + p;
  }

  // The pdf (in solid angle, of a local unit direction) integrated over
  // each cell by the midpoint rule on a sub x sub grid in (cos theta, phi);
  // the no-sample cell gets what is left of 1.
  std::vector<double> Probabilities(const std::function<double(double, double, double)> &pdf,
                                    int sub = 8) const {
    const double pi = 3.14159265358979323846;
    std::vector<double> p(Cells(), 0.0);
    const double dc = 2.0 / (cos_bins * sub), dp = 2.0 * pi / (phi_bins * sub);
    double total = 0.0;
    for (int c = 0; c < cos_bins * sub; c++) {
      const double z = -1.0 + (c + 0.5) * dc;
      const double r = std::sqrt(std::fmax(0.0, 1.0 - z * z));
      for (int f = 0; f < phi_bins * sub; f++) {
        const double phi = -pi + (f + 0.5) * dp;
        const double mass = pdf(r * std::cos(phi), r * std::sin(phi), z) * dc * dp;
        p[(c / sub) * phi_bins + f / sub] += mass;
        total += mass;
      }
    }
    p[NoSampleCell()] = std::fmax(0.0, 1.0 - total);
    return p;
  }
};

// Counts samples drawn through draw (a cell of bins, bins.NoSampleCell()
// for a sample without direction, -1 for a broken sample), to be tested
// with ChiSquarePValue against Probabilities or against cell
// probabilities the caller integrated in a frame where the pdf is smooth.
// Empty when a sample broke.
inline std::vector<double> DirectionCounts(const DirectionBins &bins, int samples,
                                           const std::function<int()> &draw) {
  std::vector<double> observed(bins.Cells(), 0.0);
  for (int i = 0; i < samples; i++) {
    int cell = draw();
    if (cell < 0 || cell >= bins.Cells()) {
      return {};
    }
    observed[cell] += 1.0;
  }
  return observed;
}

}  // namespace lumo_test

#endif
