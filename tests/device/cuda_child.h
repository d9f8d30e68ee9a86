#ifndef TESTS_DEVICE_CUDA_CHILD_H
#define TESTS_DEVICE_CUDA_CHILD_H

// The CUDA driver loads once per process and only through LD_LIBRARY_PATH,
// so each driver case runs this test binary again as a child on one test.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace lumo_test {

inline bool IsCudaChild() { return std::getenv("VELTRA_TEST_CUDA_CHILD") != nullptr; }

// Runs this binary on one test with extra environment entries; returns its
// standard output, and its standard error after it when with_stderr.
inline std::string RunCudaChild(const std::string &filter, const std::vector<std::string> &env,
                                bool with_stderr = false) {
  std::vector<std::string> vars = env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    // A sharded run's variables would shard the child's one test away.
    if (var.rfind("LD_LIBRARY_PATH=", 0) != 0 && var.rfind("VELTRA_CUDA_STANDIN", 0) != 0 &&
        var.rfind("GTEST_TOTAL_SHARDS=", 0) != 0 && var.rfind("GTEST_SHARD_INDEX=", 0) != 0) {
      vars.push_back(var);
    }
  }
  vars.push_back("VELTRA_TEST_CUDA_CHILD=1");
  std::vector<char *> envp;
  for (std::string &v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  const std::string self = "/proc/self/exe";
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char *> argv = {const_cast<char *>(self.c_str()), &filter_arg[0], nullptr};
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) out.append(chunk, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

}  // namespace lumo_test

#endif  // TESTS_DEVICE_CUDA_CHILD_H
