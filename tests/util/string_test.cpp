/*
 * Checks the string helpers against fixed inputs and expected results, from formatting and
 * splitting to size output and UTF-8/UTF-16 conversion. Larger groups of cases sit in local tables
 * that a loop feeds to the helper, so a new edge case is usually one more row. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/string.h"

namespace vlt {
namespace {

TEST(String, PrintfGrowsPastItsFirstBuffer)
{
  EXPECT_EQ(string_printf("%d-%s", 42, "x"), "42-x");
  EXPECT_EQ(string_printf("%s", ""), "");
  // The two brackets lengthen each result by two, so these inputs give 129, 130, 131, 202 and
  // 70002 characters.
  for (const size_t length : {127, 128, 129, 200, 70000}) {
    const std::string text(length, 'q');
    EXPECT_EQ(string_printf("<%s>", text.c_str()), "<" + text + ">") << length;
  }
}

TEST(String, Split)
{
  // Each character in separators splits on its own. A trailing separator adds no empty last token,
  // so "a\n" gives one token and "\n\n" gives two, while a leading separator does give an empty
  // first one.
  const struct {
    const char *text;
    const char *separators;
    bool skip_empty;
    std::vector<std::string> tokens;
  } cases[] = {
      {"", "\n", false, {}},
      {"a\n\nb", "\n", false, {"a", "", "b"}},
      {"a\n\nb", "\n", true, {"a", "b"}},
      {"a\n", "\n", false, {"a"}},
      {"\na", "\n", false, {"", "a"}},
      {"\na", "\n", true, {"a"}},
      {"a b\tc", "\t ", true, {"a", "b", "c"}},
      {"x,y;z", ",;", false, {"x", "y", "z"}},
      {"\n\n", "\n", false, {"", ""}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> tokens;
    string_split(tokens, c.text, c.separators, c.skip_empty);
    EXPECT_EQ(tokens, c.tokens) << '"' << c.text << '"' << c.skip_empty;

    // Runs the same split into the unqualified vector type, then copies the elements so both
    // containers are held to one expected list.
    vector<std::string> guarded;
    string_split(guarded, c.text, c.separators, c.skip_empty);
    EXPECT_EQ(std::vector<std::string>(guarded.begin(), guarded.end()), c.tokens);
  }
}

TEST(String, ReplaceStripAndPrefixes)
{
  const struct {
    const char *text, *from, *to, *result;
  } replace_cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},  // no re-scan of inserted text
      {"abcabc", "bc", "", "aa"},
      {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto &c : replace_cases) {
    std::string s = c.text;
    string_replace(s, c.from, c.to);
    EXPECT_EQ(s, c.result) << c.text;
  }

  EXPECT_EQ(string_strip("  a b  "), "a b");
  // Only spaces are stripped; tabs at the ends stay.
  EXPECT_EQ(string_strip("\ta\t"), "\ta\t");
  EXPECT_EQ(string_strip("   "), "");
  // Removing the marks also trims the outer spaces, but keeps the single spaces between words.
  EXPECT_EQ(string_remove_trademark(" Intel(R) Core(TM) i7 "), "Intel Core i7");
  EXPECT_EQ(string_remove_trademark("GeForce(TM)(R)"), "GeForce");

  EXPECT_TRUE(string_startswith("include", "inc"));
  EXPECT_TRUE(string_startswith("abc", ""));
  // A prefix longer than the text must give false.
  EXPECT_FALSE(string_startswith("in", "include"));
  EXPECT_FALSE(string_startswith("xinclude", "include"));

  EXPECT_EQ(string_from_bool(true), "True");
  EXPECT_EQ(string_from_bool(false), "False");
}

TEST(String, HumanReadable)
{
  // Sizes step by 1024 with two decimals, and values below 1024 print as they are. The unit is
  // picked before rounding: 1048575 is still under 1024 * 1024, so it prints as 1024.00K and not
  // 1.00M.
  const struct {
    size_t value;
    const char *size, *number;
  } cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1000", "1,000"},
      {1023, "1023", "1,023"},
      {1024, "1.00K", "1,024"},
      {1536, "1.50K", "1,536"},
      {1048575, "1024.00K", "1,048,575"},
      {3000000, "2.86M", "3,000,000"},
      {1234567, "1.18M", "1,234,567"},
      {size_t(5) << 30, "5.00G", "5,368,709,120"},
      {SIZE_MAX, "16.00E", "18,446,744,073,709,551,615"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(string_human_readable_size(c.value), c.size) << c.value;
    EXPECT_EQ(string_human_readable_number(c.value), c.number) << c.value;
  }
}

TEST(String, Utf8AndUtf16)
{
  // Covers sequences of one to four bytes. The last one, U+1F600, lies above 0xFFFF and needs a
  // surrogate pair: 0xF600 remains after subtracting 0x10000, giving 0xD83D and 0xDE00.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
  const std::u16string wide = string_to_wchar(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(string_from_wchar(wide), text);
  EXPECT_EQ(string_to_wchar(""), u"");

  // Malformed input becomes replacement characters instead of being dropped
  // or read past its end.
  const struct {
    // Literals are split before a letter such as 'a' because it would otherwise be read as another
    // hex digit of the escape.
    const char *utf8;
    std::u16string utf16;
  } bad[] = {
      {"\xFF" "a", {0xFFFD, u'a'}},
      {"\xC3", {0xFFFD}},
      {"\xE2\x82" "b", {0xFFFD, u'b'}},
      {"\xC0\xAF", {0xFFFD}},  // overlong '/'
      {"\xED\xA0\x80", {0xFFFD}},  // encoded surrogate
  };
  for (const auto &c : bad) {
    EXPECT_EQ(string_to_wchar(c.utf8), c.utf16);
  }
  // A surrogate without its partner turns into U+FFFD, which is EF BF BD in UTF-8, and the
  // ordinary character beside it survives.
  EXPECT_EQ(string_from_wchar(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(string_from_wchar(std::u16string{u'x', 0xDC00}), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vlt
