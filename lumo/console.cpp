#include "lumo/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumo {
namespace {

// Formats into a string of any length: long messages are never cut short
// or written past a fixed buffer.
std::string FormatV(const char *format, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(n);
  return out;
}

void WriteLine(const char *prefix, const char *format, va_list args) {
  std::string text = FormatV(format, args);
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  std::fflush(stderr);
}

}  // namespace

void LogInfo(const char *format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine("[Info] ", format, args);
  va_end(args);
}

void LogDebug(const char *format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine("[Debug] ", format, args);
  va_end(args);
}

void LogError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine("[Error] ", format, args);
  va_end(args);
}

void LogErrorV(const char *format, va_list args) { WriteLine("[Error] ", format, args); }

void FatalError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogErrorV(format, args);
  va_end(args);
  std::exit(1);
}

void ReportAssertionFailure(const char *expression, const char *function, const char *file,
                            int line) {
  FatalError("%s %s line %d asertion %s failed", file, function, line, expression);
}

}  // namespace lumo
