#ifndef UTIL_MD5_H
#define UTIL_MD5_H

// MD5 message digest (RFC 1321). Keys the compiled GPU kernels by their
// sources and build settings; not for security.

#include <cstdint>
#include <string>

namespace vlt {

class MD5Hash {
 public:
  MD5Hash();
  ~MD5Hash() = default;

  // nbytes of 0 or less does nothing.
  void append(const uint8_t *data, int nbytes);
  void append(const std::string &str);
  // False when the file cannot be opened or a read fails; the bytes read
  // before a failure stay fed.
  bool append_file(const std::string &filepath);
  // Finishes the digest: 32 upper-case hexadecimal digits. Feeding the object
  // afterwards is not meaningful.
  std::string get_hex();

 private:
  void process(const uint8_t *data);
  void finish(uint8_t digest[16]);

  uint32_t count_[2];  // Bits hashed so far, low word first.
  uint32_t abcd_[4];
  uint8_t buf_[64];
};

std::string md5_string(const std::string &str);

}  // namespace vlt

#endif
