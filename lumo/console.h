#ifndef LUMO_CONSOLE_H
#define LUMO_CONSOLE_H

// Console lines on standard error, the fatal exit, the assertion check and
// the status channel on standard output.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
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

// Prints the error line, sends it as the "error:" record when the status
// channel is on, and ends the process with exit status 1. On the
// main thread this is a normal exit; on any other thread the streams are
// flushed and the process ends at once, so that static destructors never
// run under live worker threads.
// For the application's edges (command line, scene files, images); renderer
// errors reach the mode driver through vlt::Progress instead.
[[noreturn]] void FatalError(const char *format, ...) LUMO_PRINTF(1, 2);
// From now on every fatal error ends the process as one on a worker thread
// does: for failures (out of memory) after which exit handlers and static
// destructors could wait on threads that never started or never end.
void EndFatalErrorsAtOnce();
[[noreturn]] void ReportAssertionFailure(const char *expression, const char *function,
                                         const char *file, int line);

// SIGINT and SIGTERM cancel the run: the mode stops at its next cancel
// point (the session's progress polls PendingInterrupt, the drivers check
// between stages, no set commits once one is pending), and ends with the
// staged temporaries removed, the error line and record "Interrupted by
// SIGINT" (or SIGTERM) and exit status 130 (143). When the run reaches no
// cancel point within kInterruptGraceSeconds, or a second interrupt
// arrives, the process ends from the signal thread after any commit in
// progress. Called at program start, before any other thread exists.
void HandleInterrupts();
constexpr int kInterruptGraceSeconds = 5;
// The signal of an interrupt that arrived, or 0.
int PendingInterrupt();
// "Interrupted by SIGINT" or "Interrupted by SIGTERM".
std::string InterruptMessage(int signal);
// A cancel point: ends the run as above when an interrupt is pending.
void EndIfInterrupted();

// A write to a closed pipe must fail (and be reported) instead of killing
// the process with SIGPIPE. Called at program start; idempotent.
void IgnoreBrokenPipeSignal();

// The status channel: line records on standard output for a parent
// program. Every sender does nothing until the channel is enabled, which
// happens at most once and lasts until the process ends.
void EnableStatusMessages();
bool StatusMessagesEnabled();

// Writes the text and flushes; a failed write or flush is fatal. Sends
// regardless of the channel state: the record senders below test it.
void SendStatusMessage(const char *format, ...) LUMO_PRINTF(1, 2);
// "progress: <message>;"
void SendProgressStatus(const char *format, ...) LUMO_PRINTF(1, 2);
// "progress: <message>; total: ..; done: ..; elapsed: ..;" with
// " result_size: ..;" when result_size is not 0. elapsed is in seconds.
// The counts are 64-bit: a bake's texels times samples and a large
// render's result size pass 32 bits at accepted option values.
void SendProgressCounts(int64_t total, int64_t done, double elapsed, int64_t result_size,
                        const char *format, ...) LUMO_PRINTF(5, 6);
// "error: <message>"
void SendErrorStatus(const char *format, ...) LUMO_PRINTF(1, 2);
// Raw result bytes right after a counted record that announced them; does
// not test the channel state. A short write or failed flush is fatal.
void SendStatusData(size_t element_size, size_t count, const void *data);

// One named phase of a run on the status channel. Each stage serialises
// its own records.
class StatusStage {
 public:
  // interval: least seconds between two unforced counted records.
  StatusStage(double interval, const char *format, ...) LUMO_PRINTF(3, 4);
  explicit StatusStage(const char *format, ...) LUMO_PRINTF(2, 3);
  StatusStage(const StatusStage &) = delete;
  StatusStage &operator=(const StatusStage &) = delete;

  // Keeps the times and the interval.
  void SetName(const char *format, ...) LUMO_PRINTF(2, 3);
  std::string Name();
  // Records the start time (also with the channel off) and, with the
  // channel on, sends the plain record with the name.
  void Start();
  double ElapsedSeconds();
  // Sends the counted record when the channel is on and either force is
  // set or interval seconds have passed since the last record. Returns
  // whether it sent.
  bool Update(bool force, int64_t total, int64_t done, int64_t result_size);

 private:
  std::mutex mutex_;
  double interval_ = 5.0;
  std::string name_;
  double start_time_ = 0.0;
  double last_report_time_ = 0.0;
};

}  // namespace lumo

// The application's consistency check; the expression text is part of the
// message that callers and tests rely on.
#define LUMO_ASSERT(expr)                                                          \
  do {                                                                             \
    if (!(expr)) ::lumo::ReportAssertionFailure(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
  } while (0)

#endif  // LUMO_CONSOLE_H
