#ifndef UTIL_STRING_H
#define UTIL_STRING_H

// Text helpers of the renderer. Strings are UTF-8 byte strings; wide strings
// are UTF-16.

#include <cstdint>
#include <string>
#include <vector>

#include "util/vector.h"

namespace vlt {

#ifdef __GNUC__
#  define VLT_PRINTF_ATTR(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define VLT_PRINTF_ATTR(fmt, args)
#endif

std::string string_printf(const char *format, ...) VLT_PRINTF_ATTR(1, 2);

// Splits at every character found in separators. A trailing separator never
// gives a trailing empty token; skip_empty drops the empty ones in between.
void string_split(vector<std::string> &tokens,
                  const std::string &str,
                  const std::string &separators = "\t ",
                  bool skip_empty = true);
void string_split(std::vector<std::string> &tokens,
                  const std::string &str,
                  const std::string &separators = "\t ",
                  bool skip_empty = true);

// Replaces every occurrence, left to right, resuming after the inserted text.
void string_replace(std::string &haystack, const std::string &needle, const std::string &other);
bool string_startswith(const std::string &s, const std::string &start);
// Removes leading and trailing ' ' characters only.
std::string string_strip(const std::string &s);
// Drops "(TM)" and "(R)" from processor and device names.
std::string string_remove_trademark(const std::string &s);
std::string string_from_bool(bool var);

// UTF-8 <-> UTF-16. Malformed input becomes U+FFFD.
std::u16string string_to_wchar(const std::string &path);
std::string string_from_wchar(const std::u16string &path);

// 1536 -> "1.50K", 3000000 -> "2.86M"; below 1024 the plain count.
std::string string_human_readable_size(size_t size);
// 1234567 -> "1,234,567".
std::string string_human_readable_number(size_t num);

}  // namespace vlt

#endif
