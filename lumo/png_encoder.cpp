#include "lumo/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include <OpenImageIO/imageio.h>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

#include "lumo/options.h"
#include "util/task.h"

namespace lumo {

namespace {

constexpr size_t kBandBytes = size_t(256) << 10;
// Any IDAT size is valid; large chunks keep the per-chunk overhead small.
constexpr size_t kIdatBytes = size_t(1) << 20;

enum Filter : unsigned char { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

inline unsigned char PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  if (pb <= pc) return static_cast<unsigned char>(b);
  return static_cast<unsigned char>(c);
}

// Filtered bytes read as signed values: the heuristic's cost of a row.
inline uint64_t Cost(const unsigned char *bytes, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
  return sum;
}

// Fills the four predicting candidates for bytes [begin, end), begin >= bpp.
size_t FilterSpan(const unsigned char *cur, const unsigned char *prev, size_t begin, size_t end,
                  int bpp, unsigned char *const candidate[5]) {
  for (size_t i = begin; i < end; ++i) {
    const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
    candidate[kSub][i] = static_cast<unsigned char>(cur[i] - a);
    candidate[kUp][i] = static_cast<unsigned char>(cur[i] - b);
    candidate[kAverage][i] = static_cast<unsigned char>(cur[i] - ((a + b) >> 1));
    candidate[kPaeth][i] = static_cast<unsigned char>(cur[i] - PaethPredictor(a, b, c));
  }
  return end;
}

#if defined(__SSE2__)
// Sixteen bytes at a time: the filter pass otherwise costs a tenth of the
// strongest deflate. Gives the same bytes as FilterSpan; returns where it
// stopped, the scalar loop doing the rest.
size_t FilterSpanWide(const unsigned char *cur, const unsigned char *prev, size_t begin,
                      size_t end, int bpp, unsigned char *const candidate[5]) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + i - bpp));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i - bpp));
    // floor((a + b) / 2): the rounding-up average less the odd bit.
    const __m128i average =
        _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    __m128i predicted[2];
    for (int half = 0; half < 2; ++half) {
      const __m128i a16 = half ? _mm_unpackhi_epi8(a, zero) : _mm_unpacklo_epi8(a, zero);
      const __m128i b16 = half ? _mm_unpackhi_epi8(b, zero) : _mm_unpacklo_epi8(b, zero);
      const __m128i c16 = half ? _mm_unpackhi_epi8(c, zero) : _mm_unpacklo_epi8(c, zero);
      const __m128i to_a = _mm_sub_epi16(b16, c16), to_b = _mm_sub_epi16(a16, c16);
      const __m128i to_c = _mm_add_epi16(to_a, to_b);
      const __m128i pa = _mm_max_epi16(to_a, _mm_sub_epi16(zero, to_a));
      const __m128i pb = _mm_max_epi16(to_b, _mm_sub_epi16(zero, to_b));
      const __m128i pc = _mm_max_epi16(to_c, _mm_sub_epi16(zero, to_c));
      // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
      const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
      const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
      const __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c16), _mm_andnot_si128(not_b, b16));
      predicted[half] = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a16));
    }
    const __m128i paeth = _mm_packus_epi16(predicted[0], predicted[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(candidate[kSub] + i), _mm_sub_epi8(x, a));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(candidate[kUp] + i), _mm_sub_epi8(x, b));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(candidate[kAverage] + i),
                     _mm_sub_epi8(x, average));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(candidate[kPaeth] + i), _mm_sub_epi8(x, paeth));
  }
  return i;
}

uint64_t CostWide(const unsigned char *bytes, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
    // min(v, 256 - v) per byte, 128 for 128.
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
  }
  uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), sums);
  return halves[0] + halves[1] + Cost(bytes + i, n - i);
}
#endif

// Writes the filter byte and the filtered row to out, choosing the filter
// whose output has the least cost (the first of equals). prev is the
// previous row's raw bytes, all zero for the first row.
void FilterRow(const unsigned char *cur, const unsigned char *prev, size_t n, int bpp,
               unsigned char *scratch, unsigned char *out) {
  unsigned char *candidate[5] = {nullptr, scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
  candidate[kNone] = const_cast<unsigned char *>(cur);
  const size_t head = std::min(n, static_cast<size_t>(bpp));
  for (size_t i = 0; i < head; ++i) {
    candidate[kSub][i] = cur[i];
    candidate[kUp][i] = static_cast<unsigned char>(cur[i] - prev[i]);
    candidate[kAverage][i] = static_cast<unsigned char>(cur[i] - (prev[i] >> 1));
    candidate[kPaeth][i] = static_cast<unsigned char>(cur[i] - prev[i]);
  }
#if defined(__SSE2__)
  FilterSpan(cur, prev, FilterSpanWide(cur, prev, head, n, bpp, candidate), n, bpp, candidate);
  auto cost = CostWide;
#else
  FilterSpan(cur, prev, head, n, bpp, candidate);
  auto cost = Cost;
#endif
  int best = kNone;
  uint64_t best_cost = cost(cur, n);
  for (int f = kSub; f <= kPaeth; ++f) {
    const uint64_t c = cost(candidate[f], n);
    if (c < best_cost) {
      best_cost = c;
      best = f;
    }
  }
  out[0] = static_cast<unsigned char>(best);
  std::memcpy(out + 1, candidate[best], n);
}

struct Band {
  size_t size = 0;  // filtered bytes
  uint32_t adler = 0;
  std::vector<unsigned char> deflated;
};

// Bit positions in a raw deflate stream: where its last block's header
// starts and where the stream ends. Found by inflating it block by block,
// which also proves that it gives the band back. False when it does not.
bool FindLastBlock(const std::vector<unsigned char> &deflated, const unsigned char *expect,
                   size_t size, uint64_t *last_header, uint64_t *end) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  std::vector<unsigned char> out(size + 1);
  zs.next_in = const_cast<Bytef *>(deflated.data());
  zs.avail_in = static_cast<uInt>(deflated.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  uint64_t header = 0;
  bool ended = false, ok = false;
  for (;;) {
    const int ret = inflate(&zs, Z_BLOCK);
    if (ret == Z_STREAM_END) {
      ok = ended && zs.total_in == deflated.size() && zs.total_out == size &&
           std::memcmp(out.data(), expect, size) == 0;
      break;
    }
    if (ret != Z_OK || !(zs.data_type & 128)) break;
    // At a block boundary the bits not yet taken from the last byte read
    // tell where the block ended: where the next one's header starts, or,
    // after the final block, where the stream ends.
    const uint64_t position = uint64_t(zs.total_in) * 8 - (zs.data_type & 7);
    if (zs.data_type & 64) {
      *last_header = header;
      *end = position;
      ended = true;
    } else {
      header = position;
    }
  }
  inflateEnd(&zs);
  return ok;
}

// Compresses one band as a complete raw deflate stream; unless it is the
// last band, its final block is then made an ordinary one and an empty
// stored block brings the stream to a byte boundary, where the next band's
// stream can follow.
bool DeflateBand(const std::vector<unsigned char> &filtered, Band *band, bool last, int level) {
  const unsigned char *data = filtered.data();
  band->size = filtered.size();
  band->adler = libdeflate_adler32(1, data, band->size);
  libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
  if (compressor == nullptr) throw std::bad_alloc();
  std::vector<unsigned char> &out = band->deflated;
  out.resize(libdeflate_deflate_compress_bound(compressor, band->size));
  const size_t produced =
      libdeflate_deflate_compress(compressor, data, band->size, out.data(), out.size());
  libdeflate_free_compressor(compressor);
  if (produced == 0) return false;
  out.resize(produced);
  uint64_t last_header = 0, end = 0;
  if (!FindLastBlock(out, data, band->size, &last_header, &end)) return false;
  if (last) return true;
  out[last_header >> 3] &= static_cast<unsigned char>(~(1u << (last_header & 7)));
  // Three zero header bits (not final, stored), zero padding, LEN 0, NLEN.
  if (end & 7) out[end >> 3] &= static_cast<unsigned char>((1u << (end & 7)) - 1);
  out.resize((end + 3 + 7) / 8, 0);
  const unsigned char empty_stored[4] = {0x00, 0x00, 0xff, 0xff};
  out.insert(out.end(), empty_stored, empty_stored + 4);
  return true;
}

void PutU32(std::vector<unsigned char> *out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

void PutChunk(std::vector<unsigned char> *out, const char *type, const unsigned char *data,
              size_t size) {
  PutU32(out, static_cast<uint32_t>(size));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  if (size > 0) out->insert(out->end(), data, data + size);
  const uLong crc = crc32(crc32(0, nullptr, 0), out->data() + start, static_cast<uInt>(size + 4));
  PutU32(out, static_cast<uint32_t>(crc));
}

void PutChunk(std::vector<unsigned char> *out, const char *type, const std::string &data) {
  PutChunk(out, type, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The band tasks run on the worker pool, started here with "--threads"
// workers, or only counted when a caller already runs it.
class SchedulerUse {
 public:
  SchedulerUse() { vlt::TaskScheduler::init(options.session_params.threads); }
  ~SchedulerUse() { vlt::TaskScheduler::exit(); }
  SchedulerUse(const SchedulerUse &) = delete;
  SchedulerUse &operator=(const SchedulerUse &) = delete;
};

}  // namespace

int PngBandRows(size_t row_bytes) {
  if (row_bytes == 0) return 1;
  const size_t rows = (kBandBytes + row_bytes - 1) / row_bytes;
  return static_cast<int>(std::min<size_t>(rows, std::numeric_limits<int>::max()));
}

bool EncodePng(const PngRows &rows, bool srgb, int level, std::vector<unsigned char> *out) {
  out->clear();
  if (rows.width <= 0 || rows.height <= 0 || rows.first == nullptr) return false;
  if (rows.channels != 1 && rows.channels != 3 && rows.channels != 4) return false;
  const size_t n = static_cast<size_t>(rows.width) * rows.channels;
  // One row must fit one zlib call (its counts are 32-bit).
  if (n + 1 > (size_t(1) << 30)) return false;
  const size_t row_bytes = n + 1;
  const int band_rows = PngBandRows(row_bytes);
  const int band_count = (rows.height + band_rows - 1) / band_rows;
  level = std::max(0, std::min(level, 9));
  // At the strongest level every third band is parsed near-optimally and
  // the others lazily: on lightmaps the near-optimal parse saves about 10 %
  // of the size at 2.6 times the time, and the mix still comes within half
  // a percent of zlib's level 9. An image of one band gets the near-optimal
  // parse throughout.
  const bool mixed = level == 9;
  auto band_level = [&](int b) { return !mixed ? level : b % 3 == 0 ? 10 : 7; };

  try {
    std::vector<Band> bands(static_cast<size_t>(band_count));
    {
      SchedulerUse scheduler;
      vlt::TaskPool pool;
      std::vector<char> failed(static_cast<size_t>(band_count), 0);
      auto encode_band = [&](int b) {
        const int y0 = b * band_rows;
        const int y1 = std::min(rows.height, y0 + band_rows);
        std::vector<unsigned char> raw(2 * n), scratch(4 * n);
        std::vector<unsigned char> filtered(row_bytes * static_cast<size_t>(y1 - y0));
        unsigned char *cur = raw.data(), *prev = raw.data() + n;
        // Rows are filtered against the row above, the band's first one
        // against the previous band's last.
        if (y0 > 0) {
          OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, rows.first + rows.stride * (y0 - 1),
                                     OIIO::TypeDesc::UINT8, prev, static_cast<int>(n));
        }
        for (int y = y0; y < y1; ++y) {
          OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, rows.first + rows.stride * y,
                                     OIIO::TypeDesc::UINT8, cur, static_cast<int>(n));
          FilterRow(cur, prev, n, rows.channels, scratch.data(),
                    filtered.data() + row_bytes * static_cast<size_t>(y - y0));
          std::swap(cur, prev);
        }
        if (!DeflateBand(filtered, &bands[b], b + 1 == band_count, band_level(b))) {
          failed[b] = 1;
        }
      };
      // The slow bands go first, so that no worker starts one near the end
      // while the others idle.
      for (int slow = 1; slow >= 0; --slow) {
        for (int b = 0; b < band_count; ++b) {
          if ((band_level(b) == 10) == bool(slow)) {
            pool.push([&encode_band, b](int) { encode_band(b); });
          }
        }
      }
      pool.wait_work();
      if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    }

    std::vector<unsigned char> stream;
    size_t deflated = 0;
    for (const Band &band : bands) deflated += band.deflated.size();
    stream.reserve(deflated + 6);
    // zlib header: deflate with a 32 KiB window and the level class.
    const unsigned cmf = 0x78;
    const unsigned level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = level_class << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    stream.push_back(static_cast<unsigned char>(cmf));
    stream.push_back(static_cast<unsigned char>(flg));
    uLong adler = adler32(0, nullptr, 0);
    for (Band &band : bands) {
      stream.insert(stream.end(), band.deflated.begin(), band.deflated.end());
      adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.size));
      std::vector<unsigned char>().swap(band.deflated);
    }
    PutU32(&stream, static_cast<uint32_t>(adler));

    out->reserve(stream.size() + stream.size() / kIdatBytes * 12 + 256);
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out->insert(out->end(), kSignature, kSignature + 8);
    const unsigned char colour_type = rows.channels == 1 ? 0 : rows.channels == 3 ? 2 : 6;
    // Bit depth 8, deflate, adaptive filtering, no interlace.
    PutChunk(out, "IHDR",
             U32(static_cast<uint32_t>(rows.width)) + U32(static_cast<uint32_t>(rows.height)) +
                 std::string{8, static_cast<char>(colour_type), 0, 0, 0});
    if (srgb) {
      // The chunks the image library writes for an sRGB tag: gamma 1/2.2,
      // rendering intent 3, and the sRGB primaries and white point.
      PutChunk(out, "gAMA", U32(45455));
      PutChunk(out, "sRGB", std::string(1, '\3'));
      PutChunk(out, "cHRM",
               U32(31270) + U32(32900) + U32(64000) + U32(33000) + U32(30000) + U32(60000) +
                   U32(15000) + U32(6000));
    }
    // Zero image offset, as the image library records its origin.
    PutChunk(out, "oFFs", std::string(9, '\0'));
    if (srgb) PutChunk(out, "tEXt", std::string("oiio:ColorSpace") + '\0' + "sRGB");
    for (size_t offset = 0; offset < stream.size(); offset += kIdatBytes) {
      PutChunk(out, "IDAT", stream.data() + offset, std::min(kIdatBytes, stream.size() - offset));
    }
    PutChunk(out, "IEND", nullptr, 0);
    return true;
  } catch (const std::bad_alloc &) {
    // Not a write failure: the run ends as out of memory, at the drivers'
    // edge.
    out->clear();
    throw;
  }
}

}  // namespace lumo
