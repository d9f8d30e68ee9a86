#ifndef VLT_RENDER_SOBOL_H
#define VLT_RENDER_SOBOL_H

// Sobol direction numbers for the kernel's sample pattern.

#include <cstdint>

namespace vlt {

// One published dimension: its number d, the degree s and interior
// coefficients a of its primitive polynomial, and the s initial direction
// numbers m padded with zeros.
struct SobolDirectionRecord {
  uint32_t d;
  uint32_t s;
  uint32_t a;
  uint32_t m[32];
};

static const int SOBOL_NUM_RECORDS = 21200;
static const int SOBOL_MAX_DIMENSIONS = SOBOL_NUM_RECORDS + 1;
static const int SOBOL_BITS = 32;

// Record r is dimension r + 2 (dimension 1 of the pattern).
extern const SobolDirectionRecord sobol_direction_records[SOBOL_NUM_RECORDS];

// Writes 32 direction numbers per dimension for dimensions 0 .. dimensions - 1
// (at most SOBOL_MAX_DIMENSIONS); entry 32 d + k is the number of bit k.
void sobol_generate_direction_vectors(uint32_t *vectors, int dimensions);

}  // namespace vlt

#endif  // VLT_RENDER_SOBOL_H
