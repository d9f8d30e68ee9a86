#ifndef LUMO_PNG_ENCODER_H
#define LUMO_PNG_ENCODER_H

// A PNG encoder for 8-bit grey, RGB and RGBA images that filters and
// deflates bands of rows in parallel on the worker pool. Each band is
// deflated on its own (libdeflate); their streams are joined into one
// standard zlib stream by turning each final block into an ordinary one and
// ending it on a byte boundary with an empty stored block, as parallel gzip
// tools join theirs. Bands of 256 KiB lose little for the missing history
// and keep the workers evenly loaded.

#include <cstddef>
#include <vector>

namespace lumo {

struct PngRows {
  // The first row stored in the file and the distance in floats from one
  // stored row to the next (negative for rows stored bottom-up).
  const float *first = nullptr;
  std::ptrdiff_t stride = 0;
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 3 RGB, 4 RGBA
};

// Quantises the samples to 8 bits as the image library does, filters every
// row with the adaptive heuristic (least sum of absolute differences) and
// deflates at the level (zlib's scale, 0 to 9). With srgb the
// file carries the sRGB, gamma and chromaticity chunks and the colour-space
// text the image library writes. The bytes do not depend on the number of
// worker threads. False for an empty image, a row too long for one zlib
// call, or a zlib or allocation failure.
bool EncodePng(const PngRows &rows, bool srgb, int level, std::vector<unsigned char> *out);

// Rows per band for rows of row_bytes filtered bytes (filter byte included):
// enough for about 256 KiB.
int PngBandRows(size_t row_bytes);

}  // namespace lumo

#endif  // LUMO_PNG_ENCODER_H
