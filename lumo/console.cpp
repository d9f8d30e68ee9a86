#include "lumo/console.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "device/device.h"
#include "lumo/file_io.h"
#include "util/time.h"

namespace lumo {
namespace {

// Static initialisation runs on the main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();

std::atomic<bool> g_status_enabled{false};
std::atomic<bool> g_quick_exit{false};
// Only one fatal error or interrupt is reported.
std::atomic<bool> g_reported{false};
std::atomic<int> g_interrupt{0};

const char kBrokenPipe[] = "Failed to send a status message, broken pipe to recipient";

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

std::string Format(const char *format, ...) LUMO_PRINTF(1, 2);
std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

void WriteLine(const char *prefix, const char *format, va_list args) {
  std::string text = FormatV(format, args);
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  std::fflush(stderr);
}

// A record is one line: a control character in its text (a newline in a
// scene path, say) would end it early or forge the next one.
std::string StatusText(std::string text) {
  for (char &c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

// A channel that failed takes no more records: the fatal exit that
// reports the failure must not try to send its own.
[[noreturn]] void ChannelBroken() {
  g_status_enabled = false;
  FatalError("%s", kBrokenPipe);
}

void WriteStatus(const std::string &text) {
  size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  if (written != text.size() || std::fflush(stdout) != 0) ChannelBroken();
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

namespace {

// The error line, and the "error:" record when the channel is on; false
// when another error was reported first. A channel that fails here is not
// reported over the error at hand.
bool ReportFatal(const std::string &message) {
  if (g_reported.exchange(true)) return false;
  if (StatusMessagesEnabled()) {
    const std::string record = "error: " + StatusText(message) + "\n";
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
  }
  LogError("%s", message.c_str());
  return true;
}

// On the main thread a normal exit; on any other thread the streams are
// flushed and the process ends at once.
[[noreturn]] void ExitProcess(int status) {
  RemoveStagedTemporaries();
  if (g_quick_exit || std::this_thread::get_id() != g_main_thread) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  std::exit(status);
}

[[noreturn]] void EndInterrupted(int signal) {
  ReportFatal(InterruptMessage(signal));
  ExitProcess(128 + signal);
}

}  // namespace

void FatalError(const char *format, ...) {
  // A failure that follows an interrupt is mostly the cancel itself
  // ("stopped"): the run ends as interrupted.
  if (const int signal = PendingInterrupt()) EndInterrupted(signal);
  va_list args;
  va_start(args, format);
  const std::string message = FormatV(format, args);
  va_end(args);
  // A second fatal error (another worker, or the status write below
  // failing) ends its thread's part quietly.
  ReportFatal(message);
  ExitProcess(1);
}

void EndFatalErrorsAtOnce() { g_quick_exit = true; }

namespace {

// Runs on a thread of its own with every other thread blocking the
// signals, so that it may lock, allocate and write. The run itself stops
// at its next cancel point; this thread ends it only when that takes too
// long or the user insists.
void WatchInterrupts(sigset_t signals) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  g_interrupt = signal;
  const double deadline = vlt::time_seconds() + kInterruptGraceSeconds;
  while (true) {
    const double left = deadline - vlt::time_seconds();
    if (left <= 0.0) {
      LogInfo("The run did not stop within %d seconds of %s; ending it now",
              kInterruptGraceSeconds, signal == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    timespec wait;
    wait.tv_sec = time_t(left);
    wait.tv_nsec = long((left - double(wait.tv_sec)) * 1e9);
    if (sigtimedwait(&signals, nullptr, &wait) >= 0) break;  // a second interrupt
  }
  // Waits for a commit in progress, then holds every set still: nothing
  // the workers hold is written after this point.
  RemoveStagedTemporariesForInterrupt();
  ReportFatal(InterruptMessage(signal));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(128 + signal);
}

}  // namespace

int PendingInterrupt() { return g_interrupt; }

std::string InterruptMessage(int signal) {
  return signal == SIGINT ? "Interrupted by SIGINT" : "Interrupted by SIGTERM";
}

void EndIfInterrupted() {
  if (const int signal = PendingInterrupt()) EndInterrupted(signal);
}

void HandleInterrupts() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Before any other thread starts: they all inherit the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WatchInterrupts, signals).detach();
}

void ReportAssertionFailure(const char *expression, const char *function, const char *file,
                            int line) {
  FatalError("%s %s line %d asertion %s failed", file, function, line, expression);
}

void IgnoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

void EnableStatusMessages() {
  // The parent may go away while we report to it.
  IgnoreBrokenPipeSignal();
  g_status_enabled = true;
  // Standard output now carries status messages only: device compile
  // lines go to standard error.
  vlt::Device::set_messages_to_stderr(true);
  std::fflush(stdout);
}

bool StatusMessagesEnabled() { return g_status_enabled; }

void SendStatusMessage(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  WriteStatus(text);
}

void SendProgressStatus(const char *format, ...) {
  if (!StatusMessagesEnabled()) return;
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  WriteStatus("progress: " + StatusText(message) + ";\n");
}

void SendProgressCounts(int64_t total, int64_t done, double elapsed, int64_t result_size,
                        const char *format, ...) {
  if (!StatusMessagesEnabled()) return;
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  std::string record = "progress: " + StatusText(message) +
                       Format("; total: %lld; done: %lld; elapsed: %.3f;", static_cast<long long>(total),
                              static_cast<long long>(done), elapsed);
  if (result_size != 0) {
    record += Format(" result_size: %lld;", static_cast<long long>(result_size));
  }
  WriteStatus(record + "\n");
}

void SendErrorStatus(const char *format, ...) {
  if (!StatusMessagesEnabled()) return;
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  WriteStatus("error: " + StatusText(message) + "\n");
}

void SendStatusData(size_t element_size, size_t count, const void *data) {
  size_t written = count == 0 ? 0 : std::fwrite(data, element_size, count, stdout);
  if (written != count || std::fflush(stdout) != 0) ChannelBroken();
}

StatusStage::StatusStage(double interval, const char *format, ...) : interval_(interval) {
  va_list args;
  va_start(args, format);
  name_ = FormatV(format, args);
  va_end(args);
}

StatusStage::StatusStage(const char *format, ...) {
  va_list args;
  va_start(args, format);
  name_ = FormatV(format, args);
  va_end(args);
}

void StatusStage::SetName(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string name = FormatV(format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

std::string StatusStage::Name() {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void StatusStage::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  start_time_ = vlt::time_seconds();
  if (StatusMessagesEnabled()) {
    last_report_time_ = start_time_;
    SendProgressStatus("%s", name_.c_str());
  }
}

double StatusStage::ElapsedSeconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return vlt::time_seconds() - start_time_;
}

bool StatusStage::Update(bool force, int64_t total, int64_t done, int64_t result_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!StatusMessagesEnabled()) return false;
  double now = vlt::time_seconds();
  if (!force && now - last_report_time_ < interval_) return false;
  last_report_time_ = now;
  SendProgressCounts(total, done, now - start_time_, result_size, "%s", name_.c_str());
  return true;
}

}  // namespace lumo
