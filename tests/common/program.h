#ifndef TESTS_COMMON_PROGRAM_H
#define TESTS_COMMON_PROGRAM_H

// Running the built program from tests, and the temporary files around it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumo_test {

struct ProgramRun {
  int exit_code = -1;  // -1: ended by a signal
  int signal = 0;      // the signal that ended it
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string working_dir;     // empty: the test's own
  bool broken_stdout = false;  // standard output is a pipe whose reader is gone
  uint64_t address_space_bytes = 0;  // 0: no limit; else the program's RLIMIT_AS
  // When both are set, the signal is sent this many milliseconds after the
  // start (the program may have ended by then).
  int signal = 0;
  int signal_after_ms = 0;
  // When set, the delay counts from the moment standard output first holds
  // this text: a loaded machine may take long to start the program, and a
  // signal before its handlers are in place ends it as the default does.
  std::string signal_after_output;
  // When set, renames in the program take this long (and a rename from or
  // onto a path ending in fail_renames_of fails as an immutable file
  // does), through a library preloaded into it.
  int rename_delay_ms = 0;
  std::string fail_renames_of;
  // Changes to the program's environment, in order: {"NAME", "value"} sets
  // NAME, {"-NAME", ""} removes it.
  std::vector<std::pair<std::string, std::string>> env;
  // Another copy of the program (a link elsewhere finds other resources);
  // empty: this build's.
  std::string program;
};

// Runs the lumobake binary of this build with the arguments as given (no
// shell), capturing standard output and standard error.
ProgramRun RunLumobake(const std::vector<std::string> &args, const ProgramOptions &options = {});

// A new, empty directory under parent (by default the test's temporary
// directory), with a name no other run shares. The caller removes it (or
// uses TempDir).
std::string MakeTempDir(const std::string &parent = "");

// A MakeTempDir directory that removes itself with everything in it.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir()) {}
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The example scene of the source tree ("examples/room"). It is part of the
// sources, so a test that needs it fails when it is missing: the result is
// empty and a failure is recorded.
std::string ExampleRoom();

// First thing in the statement of a forked death test: the child then ends
// through _exit with its status, skipping the finalizers of libraries whose
// worker threads exist only in the parent (they can hang it). Unlike a
// re-executed child, a forked one shares the test's directories, so the
// test can check what the child left there.
void EndWithoutFinalizers();

// A TempDir that a death-test child run as a fresh process of the test
// program ("threadsafe" style, which re-runs the test up to its statement)
// shares with its parent: the parent makes it and names it in the
// environment variable, the child finds it there. Only the parent removes
// it. A forked child ("fast" style) would share the directories anyway, but
// it inherits none of the image library's worker threads and can hang in
// their pools.
class SharedTempDir {
 public:
  explicit SharedTempDir(const char *variable);
  ~SharedTempDir();
  SharedTempDir(const SharedTempDir &) = delete;
  SharedTempDir &operator=(const SharedTempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string Path(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string variable_;
  std::string path_;
  bool owner_ = false;
};

// Names in the directory (hidden ones too), sorted.
std::vector<std::string> ListDir(const std::string &dir);
std::string ReadFile(const std::string &path);
// Whether part stands in text, and how many times (overlapping ones count).
bool Contains(const std::string &text, const std::string &part);
int CountOf(const std::string &text, const std::string &part);
// Copies the contents of one directory into another, which may exist.
void CopyDirectory(const std::string &from, const std::string &to);
// Empties dir, then copies the example room into dir/room and makes an empty
// dir/lightmaps beside it.
void FreshRoomWithLightmapDir(const std::string &dir);

}  // namespace lumo_test

#endif  // TESTS_COMMON_PROGRAM_H
