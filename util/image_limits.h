#ifndef UTIL_IMAGE_LIMITS_H
#define UTIL_IMAGE_LIMITS_H

// The largest image that any reader of the program accepts. A file's header
// may declare far more pixels than the file holds, so sizes are checked
// against this before anything is allocated for them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace vlt {

constexpr int kMaxImageSide = 16384;
constexpr uint64_t kMaxImagePixels = uint64_t(kMaxImageSide) * kMaxImageSide;

// True when every extent is positive and width x height x depth is at most
// kMaxImagePixels; 2D images pass a depth of 1. Never overflows.
inline bool image_size_allowed(int64_t width, int64_t height, int64_t depth = 1) {
  if (width <= 0 || height <= 0 || depth <= 0) {
    return false;
  }
  const uint64_t limit = kMaxImagePixels;
  if (uint64_t(width) > limit || uint64_t(height) > limit / uint64_t(width)) {
    return false;
  }
  const uint64_t area = uint64_t(width) * uint64_t(height);
  return uint64_t(depth) <= limit / area;
}

// No format the program reads packs more than this many bytes of 8-bit
// samples into one byte of file (deflate stops near 1032 to 1; the margin
// covers run-length schemes of flat images). A header that declares more
// lies about the file, which must not cost memory it does not hold.
constexpr uint64_t kMaxSampleBytesPerFileByte = 8192;

// True when width x height x depth x channels 8-bit samples may come from
// a file of file_bytes bytes.
inline bool image_size_plausible(int64_t width, int64_t height, int64_t depth, int channels,
                                 uint64_t file_bytes) {
  if (!image_size_allowed(width, height, depth) || channels <= 0) {
    return false;
  }
  const uint64_t samples = uint64_t(width) * uint64_t(height) * uint64_t(depth) *
                           uint64_t(channels);
  return samples / kMaxSampleBytesPerFileByte <= file_bytes;
}

// Whether the image library may look at the file at all: a regular file
// (a FIFO would block its open forever, a device or a large file of another
// kind would be walked end to end by its format probe) that starts like an
// image of a format the program reads. TGA has no signature and is known
// by its extension. Otherwise why says what the file is.
inline bool image_file_probe_allowed(const std::string &path, std::string *why) {
  // Non-blocking, so that a FIFO put in place after any earlier check
  // cannot stall the open either.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "not a regular file";
    return false;
  }
  unsigned char head[8] = {0};
  const ssize_t n = pread(fd, head, sizeof(head), 0);
  close(fd);
  auto starts = [&](const char *magic, size_t size) {
    return n >= ssize_t(size) && std::memcmp(head, magic, size) == 0;
  };
  const bool known = starts("\x89PNG\r\n\x1a\n", 8) || starts("\xff\xd8\xff", 3) ||
                     starts("II*\0", 4) || starts("MM\0*", 4) || starts("BM", 2) ||
                     starts("v/1\x01", 4) || starts("#?", 2) || starts("GIF8", 4) ||
                     starts("8BPS", 4) || starts("DDS ", 4) || starts("RIFF", 4) ||
                     (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7');
  const size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char &c : extension) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!known && !(extension == "tga" && n > 0)) {
    *why = n <= 0 ? "an empty file" : "not an image file";
    return false;
  }
  return true;
}

}  // namespace vlt

#endif  // UTIL_IMAGE_LIMITS_H
