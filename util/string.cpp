/*
 * Formats, splits, trims and replaces text, converts between UTF-8 and UTF-16, and prints sizes
 * and counts for people. The functions share no state, so they can be called in any order. Both
 * string_split overloads run one template, and the trademark remover chains string_replace and
 * string_strip. The two converters work through code points and put U+FFFD in place of malformed
 * input instead of failing.
 */
#include "util/string.h"

#include <cstdarg>
#include <cstdio>

namespace vlt {

std::string string_printf(const char *format, ...)
{
  vector<char> str(128, 0);

  while (true) {
    // Started afresh on each pass, because vsnprintf uses up the argument list and a retry needs
    // it from the beginning.
    va_list args;
    va_start(args, format);
    const int result = vsnprintf(str.data(), str.size(), format, args);
    va_end(args);

    // The buffer doubles from 128 up to 131072 bytes; if that size still gives -1, the result is
    // an empty string.
    if (result == -1) {
      // Some C libraries report -1 instead of the needed length.
      if (str.size() > 65536) {
        return std::string();
      }
      str.resize(str.size() * 2, 0);
      continue;
    }
    // The reported length leaves out the terminating null, so a result equal to the buffer size
    // was already cut short: 128 characters need 129 bytes.
    if (static_cast<size_t>(result) >= str.size()) {
      str.resize(static_cast<size_t>(result) + 1, 0);
      continue;
    }
    return std::string(str.data());
  }
}

// Every character of separators splits on its own. An empty token at the end is dropped even
// without skip_empty: "a,,b," gives "a", "", "b".
template<typename List>
static void split_into(List &tokens,
                       const std::string &str,
                       const std::string &separators,
                       bool skip_empty)
{
  std::string token;
  for (const char c : str) {
    if (separators.find(c) != std::string::npos) {
      if (!(skip_empty && token.empty())) {
        tokens.push_back(token);
      }
      token.clear();
    }
    else {
      token += c;
    }
  }
  if (!token.empty()) {
    tokens.push_back(token);
  }
}

void string_split(vector<std::string> &tokens,
                  const std::string &str,
                  const std::string &separators,
                  bool skip_empty)
{
  split_into(tokens, str, separators, skip_empty);
}

void string_split(std::vector<std::string> &tokens,
                  const std::string &str,
                  const std::string &separators,
                  bool skip_empty)
{
  split_into(tokens, str, separators, skip_empty);
}

void string_replace(std::string &haystack, const std::string &needle, const std::string &other)
{
  // An empty needle matches at every position, so the loop below would not end.
  if (needle.empty()) {
    return;
  }
  size_t i = 0;
  while ((i = haystack.find(needle, i)) != std::string::npos) {
    haystack.replace(i, needle.size(), other);
    // Continues after the inserted text, so replacing "a" with "aa" terminates.
    i += other.size();
  }
}

bool string_startswith(const std::string &s, const std::string &start)
{
  return s.size() >= start.size() && s.compare(0, start.size(), start) == 0;
}

// Trims spaces only; tabs and newlines stay. An empty or all-space string gives an empty one.
std::string string_strip(const std::string &s)
{
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) {
    return std::string();
  }
  const size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

std::string string_remove_trademark(const std::string &s)
{
  std::string result = s;
  string_replace(result, "(TM)", "");
  string_replace(result, "(R)", "");
  // Stripping comes last because a removed mark can leave a space at either end.
  return string_strip(result);
}

std::string string_from_bool(bool var)
{
  return var ? "True" : "False";
}

static void append_utf16(std::u16string &out, uint32_t cp)
{
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  }
  else {
    // Splits the 20 bits left after the subtraction into two halves: U+1F600 becomes 0xF600, then
    // the pair 0xD83D, 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

std::u16string string_to_wchar(const std::string &str)
{
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(str.size());
  const size_t n = str.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = static_cast<uint8_t>(str[i]);
    uint32_t cp;
    size_t len;
    // Smallest code point that needs this length; anything lower is an overlong encoding and is
    // rejected.
    uint32_t min_cp;
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      i++;
      continue;
    }
    else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
      min_cp = 0x80;
    }
    else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
      min_cp = 0x800;
    }
    else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
      min_cp = 0x10000;
    }
    else {
      out += u'\xFFFD';
      i++;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n; k++) {
      const uint8_t cc = static_cast<uint8_t>(str[i + k]);
      if ((cc & 0xC0) != 0x80) {
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (k < len || cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Malformed: replace the bytes consumed so far and resynchronise.
      out += u'\xFFFD';
      // Skips only the bytes accepted so far, so the byte that broke the sequence is decoded
      // afresh: E2 82 41 gives U+FFFD, then "A".
      i += k;
      continue;
    }
    append_utf16(out, cp);
    i += len;
  }
  return out;
}

static void append_utf8(std::string &out, uint32_t cp)
{
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  }
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string string_from_wchar(const std::u16string &str)
{
  std::string out;
  out.reserve(str.size());
  const size_t n = str.size();
  for (size_t i = 0; i < n; i++) {
    const uint32_t c = str[i];
    // Only a high surrogate directly followed by a low one forms a pair; a lone one of either kind
    // becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && str[i + 1] >= 0xDC00 && str[i + 1] <= 0xDFFF) {
      const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(str[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      i++;
    }
    else if (c >= 0xD800 && c <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    }
    else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string string_human_readable_size(size_t size)
{
  static const char suffixes[] = "BKMGTPEZY";
  const char *suffix = suffixes;
  if (size < 1024) {
    return string_printf("%zu", size);
  }
  suffix++;
  // Stops one division early so that the last one, in floating point, keeps the fraction: 1572864
  // becomes 1536 with suffix M, printed as "1.50M".
  while (size >= 1024 * 1024) {
    size /= 1024;
    suffix++;
  }
  return string_printf("%.2f%c", double(size) / 1024.0, *suffix);
}

std::string string_human_readable_number(size_t num)
{
  if (num == 0) {
    return "0";
  }
  // 20 digits and 6 commas at most.
  char buf[32];
  // Digits are written backwards from the end of the buffer, with a comma before each further
  // group of three: 1234567 gives "1,234,567".
  char *end = buf + sizeof(buf) - 1;
  char *p = end;
  *p = '\0';
  int digits = 0;
  while (num > 0) {
    if (digits > 0 && digits % 3 == 0) {
      *--p = ',';
    }
    *--p = static_cast<char>('0' + num % 10);
    num /= 10;
    digits++;
  }
  return std::string(p);
}

}  // namespace vlt
