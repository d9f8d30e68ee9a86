/*
 * Computes MD5 digests of byte buffers, strings and files. The append calls cut the input into
 * 64-byte blocks, and process folds each block into the four state words in abcd_. count_ holds
 * the message length in bits, which also tells how much of buf_ is filled. finish pads through
 * append and so changes the state: take one digest per object, after the last append.
 */
#include "util/md5.h"

#include <cstdio>
#include <cstring>

#include "util/path.h"

namespace vlt {

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int n)
{
  return (x << n) | (x >> (32 - n));
}

// Per-step shift amounts and sine-derived constants of RFC 1321.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

}  // namespace

MD5Hash::MD5Hash()
{
  count_[0] = count_[1] = 0;
  abcd_[0] = 0x67452301;
  abcd_[1] = 0xefcdab89;
  abcd_[2] = 0x98badcfe;
  abcd_[3] = 0x10325476;
  std::memset(buf_, 0, sizeof(buf_));
}

// Reads exactly 64 bytes from data and updates abcd_; count_ is left to append.
void MD5Hash::process(const uint8_t *data)
{
  // Words are little-endian regardless of the host and of data's alignment.
  uint32_t x[16];
  for (int i = 0; i < 16; i++) {
    x[i] = uint32_t(data[4 * i]) | (uint32_t(data[4 * i + 1]) << 8) |
           (uint32_t(data[4 * i + 2]) << 16) | (uint32_t(data[4 * i + 3]) << 24);
  }

  uint32_t a = abcd_[0], b = abcd_[1], c = abcd_[2], d = abcd_[3];
  // Four rounds of 16 steps, each with its own mixing function and word order. Masking with 15
  // keeps g inside x: step 17 reads word (5 * 17 + 1) & 15 = 6.
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    }
    else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) & 15;
    }
    else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    }
    else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = t;
  }
  abcd_[0] += a;
  abcd_[1] += b;
  abcd_[2] += c;
  abcd_[3] += d;
}

void MD5Hash::append(const uint8_t *data, int nbytes)
{
  if (nbytes <= 0) {
    return;
  }
  const uint8_t *p = data;
  size_t left = static_cast<size_t>(nbytes);
  // Bytes already waiting in buf_. The low count word is enough, since its wrap at 2^32 bits is a
  // whole number of blocks.
  const size_t offset = (count_[0] >> 3) & 63;
  const uint32_t nbits = static_cast<uint32_t>(nbytes) << 3;

  // The shift in nbits drops the top three bits of nbytes, so they go to the high word here. A low
  // word smaller than what was just added has wrapped and carries one.
  count_[1] += static_cast<uint32_t>(nbytes) >> 29;
  count_[0] += nbits;
  if (count_[0] < nbits) {
    count_[1]++;
  }

  // Top up a partly filled block first. With 60 bytes waiting and 10 arriving, 4 complete the
  // block and 6 remain for the code below.
  if (offset) {
    const size_t copy = (offset + left > 64) ? 64 - offset : left;
    std::memcpy(buf_ + offset, p, copy);
    if (offset + copy < 64) {
      return;
    }
    p += copy;
    left -= copy;
    process(buf_);
  }

  for (; left >= 64; p += 64, left -= 64) {
    process(p);
  }

  // The tail goes to the start of buf_, because the bytes before it ended on a block boundary.
  if (left) {
    std::memcpy(buf_, p, left);
  }
}

void MD5Hash::append(const std::string &str)
{
  // Fed in chunks so that texts beyond the int range hash whole.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(str.data());
  size_t left = str.size();
  while (left > 0) {
    const int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    append(p, chunk);
    p += chunk;
    left -= static_cast<size_t>(chunk);
  }
}

// On a read error the bytes read so far are already hashed, so the state is of no use after false.
bool MD5Hash::append_file(const std::string &filepath)
{
  FILE *f = path_fopen(filepath, "rb");
  if (f == nullptr) {
    fprintf(stderr, "MD5: failed to open file %s\n", filepath.c_str());
    return false;
  }

  const size_t buffer_size = 1024;
  uint8_t buffer[buffer_size];
  size_t n;
  // A short read ends the loop. A file of exactly 1024 bytes takes a second read of 0 bytes, which
  // append ignores.
  do {
    n = fread(buffer, 1, buffer_size, f);
    append(buffer, static_cast<int>(n));
  } while (n == buffer_size);

  const bool success = ferror(f) == 0;
  fclose(f);
  return success;
}

void MD5Hash::finish(uint8_t digest[16])
{
  // Padding is 1 to 64 bytes, so this array always suffices: a 3-byte message gets 53 to reach 56,
  // a 56-byte one gets 64 to reach 120.
  static const uint8_t pad[64] = {0x80};
  uint8_t data[8];
  for (int i = 0; i < 8; i++) {
    data[i] = static_cast<uint8_t>(count_[i >> 2] >> ((i & 3) << 3));
  }
  // Pad to 56 bytes mod 64, then the bit count taken before padding.
  append(pad, static_cast<int>(((55 - (count_[0] >> 3)) & 63) + 1));
  // These 8 bytes complete the last block, so append processes it and abcd_ is final before it is
  // read below.
  append(data, 8);
  for (int i = 0; i < 16; i++) {
    digest[i] = static_cast<uint8_t>(abcd_[i >> 2] >> ((i & 3) << 3));
  }
}

std::string MD5Hash::get_hex()
{
  static const char hex[] = "0123456789ABCDEF";
  uint8_t digest[16];
  finish(digest);
  std::string result(32, '0');
  for (int i = 0; i < 16; i++) {
    result[2 * i] = hex[digest[i] >> 4];
    result[2 * i + 1] = hex[digest[i] & 15];
  }
  return result;
}

std::string md5_string(const std::string &str)
{
  MD5Hash md5;
  md5.append(str);
  return md5.get_hex();
}

}  // namespace vlt
