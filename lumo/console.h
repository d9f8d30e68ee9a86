#ifndef LUMO_CONSOLE_H
#define LUMO_CONSOLE_H

// Console lines on standard error, the fatal exit, the assertion check and
// the status channel on standard output.

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>

#if defined(__GNUC__)
#define LUMO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LUMO_PRINTF(fmt, args)
#endif

namespace lumo {

void LogInfo(const char *format, ...) LUMO_PRINTF(1, 2);
void LogDebug(const char *format, ...) LUMO_PRINTF(1, 2);
void LogError(const char *format, ...) LUMO_PRINTF(1, 2);
void LogErrorV(const char *format, va_list args);

// Prints the error line and ends the process with exit status 1.
[[noreturn]] void FatalError(const char *format, ...) LUMO_PRINTF(1, 2);
[[noreturn]] void ReportAssertionFailure(const char *expression, const char *function,
                                         const char *file, int line);

}  // namespace lumo

// The application's consistency check; the expression text is part of the
// message that callers and tests rely on.
#define LUMO_ASSERT(expr)                                                          \
  do {                                                                             \
    if (!(expr)) ::lumo::ReportAssertionFailure(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
  } while (0)

#endif  // LUMO_CONSOLE_H
