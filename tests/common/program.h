#ifndef TESTS_COMMON_PROGRAM_H
#define TESTS_COMMON_PROGRAM_H

// Running the built program from tests, and the temporary files around it.

#include <string>
#include <vector>

namespace lumo_test {

struct ProgramRun {
  int exit_code = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string working_dir;     // empty: the test's own
  bool broken_stdout = false;  // standard output is a pipe whose reader is gone
};

// Runs the lumobake binary of this build with the arguments as given (no
// shell), capturing standard output and standard error.
ProgramRun RunLumobake(const std::vector<std::string> &args, const ProgramOptions &options = {});

// A new, empty directory under the test's temporary directory.
std::string MakeTempDir();
std::string ReadFile(const std::string &path);
// Copies the contents of one directory into another, which may exist.
void CopyDirectory(const std::string &from, const std::string &to);

}  // namespace lumo_test

#endif  // TESTS_COMMON_PROGRAM_H
