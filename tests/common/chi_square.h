#ifndef TESTS_COMMON_CHI_SQUARE_H
#define TESTS_COMMON_CHI_SQUARE_H

// Pearson's chi-square test of a sampler against the probabilities its pdf
// gives each bin. Bins expected to hold fewer than 5 samples are pooled, as
// the test needs. Seeds are the caller's, so a result is reproducible.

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

}  // namespace lumo_test

#endif
