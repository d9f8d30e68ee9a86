/*
 * Runs a program as a child process for tests and captures its exit code or ending signal,
 * standard output and standard error, next to helpers for temporary directories, files and text. A
 * run prepares arguments and environment in the parent, forks, redirects the child's output into
 * files in a fresh temporary directory, waits, then reads those files back and deletes the
 * directory. Helpers that hit a missing scene or a failed system call mostly report it as a test
 * failure and still return. A shared directory passes its path to child processes through an
 * environment variable, and the process that created it removes it.
 */
#include "common/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace lumo_test {

ProgramRun RunLumobake(const std::vector<std::string> &args, const ProgramOptions &options) {
  const std::string program =
      options.program.empty() ? std::string(LUMO_BINARY_DIR) + "/lumobake" : options.program;
  // Output goes to files rather than pipes, so a child that writes a lot can't block on a full
  // pipe while the parent waits for it to end.
  const std::string capture = MakeTempDir();
  const std::string out_path = capture + "/stdout";
  const std::string err_path = capture + "/stderr";
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);

  // The child's environment is made here: after fork only exec may follow.
  std::vector<std::pair<std::string, std::string>> changes = options.env;
  if (options.rename_delay_ms != 0 || !options.fail_renames_of.empty()) {
    changes.push_back({"LD_PRELOAD", LUMO_RENAME_SHIM});
    changes.push_back({"LUMO_TEST_RENAME_DELAY_MS", std::to_string(options.rename_delay_ms)});
    changes.push_back({"LUMO_TEST_FAIL_RENAMES_OF", options.fail_renames_of});
    // The sanitizer's runtime would insist on coming first.
    const char *asan = std::getenv("ASAN_OPTIONS");
    changes.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                           (asan != nullptr && *asan != '\0' ? ":" : "") +
                                           "verify_asan_link_order=0"});
  }
  // A change whose name starts with '-' removes that variable: {"-HOME", ""} drops HOME, while
  // {"HOME", "/x"} drops the inherited entry here and appends HOME=/x below.
  std::vector<std::string> env_text;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto &change : changes) {
      const std::string changed = change.first[0] == '-' ? change.first.substr(1) : change.first;
      if (changed == name) replaced = true;
    }
    if (!replaced) env_text.push_back(text);
  }
  for (const auto &change : changes) {
    if (change.first[0] != '-') env_text.push_back(change.first + "=" + change.second);
  }
  // These pointers borrow the strings' buffers, so env_text must not change from here until the
  // exec.
  std::vector<char *> envp;
  for (std::string &text : env_text) envp.push_back(&text[0]);
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    int out_fd;
    if (options.broken_stdout) {
      int fds[2];
      if (pipe(fds) != 0) _exit(90);
      // With its only read end closed, the pipe makes the child's writes to standard output fail
      // with SIGPIPE or EPIPE.
      close(fds[0]);
      out_fd = fds[1];
    } else {
      out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // Both capture files are opened before chdir, so a relative capture path still resolves
    // against the parent's directory.
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Each setup step has its own exit code from 90 to 94, which reaches the caller as
    // run.exit_code; _exit keeps the child from running the test process's exit handlers.
    if (out_fd < 0 || err_fd < 0) _exit(91);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(93);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The limit survives exec, and setting it last leaves the earlier setup steps unconstrained.
    if (options.address_space_bytes != 0) {
      const rlimit limit = {options.address_space_bytes, options.address_space_bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(94);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(92);
  }
  ProgramRun run;
  int status = 0;
  bool ended = false;
  if (pid > 0 && options.signal != 0) {
    if (!options.signal_after_output.empty()) {
      while (ReadFile(out_path).find(options.signal_after_output) == std::string::npos) {
        // A child that ends before printing the text would leave this loop polling forever. This
        // call also reaps it, so ended must then prevent both the kill and the second waitpid.
        if (waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        usleep(5000);
      }
    }
    if (!ended) {
      usleep(useconds_t(options.signal_after_ms) * 1000);
      kill(pid, options.signal);
    }
  }
  if (pid < 0 || (!ended && waitpid(pid, &status, 0) != pid)) {
    ADD_FAILURE() << "could not run " << program;
    return run;
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  if (!options.broken_stdout) run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  std::filesystem::remove_all(capture);
  return run;
}

std::string MakeTempDir(const std::string &parent) {
  // mkdtemp overwrites the six X characters in place, so the returned string is the real path.
  std::string pattern = (parent.empty() ? testing::TempDir() : parent) + "/lumo_test_XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

std::string ExampleRoom() {
  const std::string room = std::string(LUMO_SOURCE_DIR) + "/examples/room";
  if (!std::filesystem::is_regular_file(room + "/scene.json")) {
    ADD_FAILURE() << "the example scene " << room << " is missing";
    return std::string();
  }
  return room;
}

void EndWithoutFinalizers() {
  // on_exit handlers run in reverse order of registration, so _exit here skips those registered
  // earlier while keeping the exit status. It doesn't flush stdio either, hence the fflush.
  on_exit(
      [](int status, void *) {
        std::fflush(nullptr);
        _exit(status);
      },
      nullptr);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

SharedTempDir::SharedTempDir(const char *variable) : variable_(variable) {
  // A process that inherits the variable uses the directory without owning it, so its destructor
  // leaves the files to the creator.
  if (const char *inherited = std::getenv(variable)) {
    path_ = inherited;
    return;
  }
  path_ = MakeTempDir();
  owner_ = true;
  setenv(variable, path_.c_str(), 1);
}

SharedTempDir::~SharedTempDir() {
  if (!owner_) return;
  unsetenv(variable_.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes results comparable. A directory that
  // can't be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

int CountOf(const std::string &text, const std::string &part) {
  int n = 0;
  // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void CopyDirectory(const std::string &from, const std::string &to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

void FreshRoomWithLightmapDir(const std::string &dir) {
  namespace fs = std::filesystem;
  // Only the contents are removed, so dir itself must already exist and stays in place.
  for (const auto &entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  CopyDirectory(ExampleRoom(), dir + "/room");
  fs::create_directories(dir + "/lightmaps");
}

}  // namespace lumo_test
