/*
 * Checks MD5 digests of strings, of input fed in pieces and of files against known uppercase hex
 * values. An MD5Hash object buffers what append receives until get_hex finishes the digest, so the
 * tests vary how the same bytes are split and expect the same result. Lengths around the 64-byte
 * block cover the padding rules, and the file test covers both a readable and a missing file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/program.h"
#include "util/md5.h"

namespace vlt {
namespace {

TEST(MD5, RfcTestSuite)
{
  const struct {
    const char *text;
    const char *digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(md5_string(c.text), c.digest) << '"' << c.text << '"';

    // Byte by byte, from an odd address, gives the same digest.
    const std::string copy = std::string("x") + c.text;
    MD5Hash md5;
    // Starting at 1 skips the "x" in front, which is there just to shift the text by one byte. For
    // the empty text the loop does not run, so the digest is that of no input at all.
    for (size_t i = 1; i < copy.size(); i++) {
      md5.append(reinterpret_cast<const uint8_t *>(copy.data()) + i, 1);
    }
    EXPECT_EQ(md5.get_hex(), c.digest) << '"' << c.text << '"';
  }
}

TEST(MD5, BlockBoundaries)
{
  // 55 bytes leave room for the marker and count, 56 need another block,
  // 64 is processed straight from the input.
  const struct {
    size_t length;
    const char *digest;
  } cases[] = {
      {55, "EF1772B6DFF9A122358552954AD0DF65"},
      {56, "3B0C8AC703F828B04C6C197006D17218"},
      {63, "B06521F39153D618550606BE297466D5"},
      {64, "014842D480B571495A4A0363793F7367"},
      {65, "C743A45E0D2E6A95CB859ADAE0248435"},
  };
  for (const auto &c : cases) {
    const std::string text(c.length, 'a');
    EXPECT_EQ(md5_string(text), c.digest) << c.length;
    MD5Hash split;
    // Seven bytes leave a partly filled block. The lengths 0 and -5 must then change nothing, and
    // the rest goes on from offset 7: for 64 bytes, the remaining 57 complete the block begun
    // here, a different path from hashing all 64 in one call.
    split.append(reinterpret_cast<const uint8_t *>(text.data()), 7);
    split.append(reinterpret_cast<const uint8_t *>(text.data()), 0);
    split.append(reinterpret_cast<const uint8_t *>(text.data()), -5);
    split.append(reinterpret_cast<const uint8_t *>(text.data()) + 7, int(c.length) - 7);
    EXPECT_EQ(split.get_hex(), c.digest) << c.length;
  }
}

TEST(MD5, FileDigest)
{
  lumo_test::TempDir dir;
  const std::string path = dir.Path("1024.bin");
  const std::string contents(1024, 'a');
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), f), contents.size());
  // Closing flushes the buffered bytes, so the file is complete before it is hashed.
  ASSERT_EQ(fclose(f), 0);

  MD5Hash md5;
  EXPECT_TRUE(md5.append_file(path));
  EXPECT_EQ(md5.get_hex(), "C9A34CFC85D982698C6AC89F76071ABD");

  // A missing file is reported and leaves the state as it was.
  MD5Hash missing;
  // Some input is hashed first, so that a failed append_file that reset or altered the state would
  // show up in the final digest, which must still be that of "abc".
  missing.append(std::string("abc"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.append_file(path + ".missing"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "MD5: failed to open file " + path + ".missing\n");
  EXPECT_EQ(missing.get_hex(), "900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace
}  // namespace vlt
