#ifndef BENCH_THREAD_SECONDS_H
#define BENCH_THREAD_SECONDS_H

// The scheduler's own accounting of this process's threads: how long each
// ran, and ran or waited ready to run. Time a thread waited for work is in
// neither, and time other processes held its processor only in the second,
// so on a shared machine the runnable share of n threads over a run says
// how much of the run they spent waiting for work.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

struct ThreadSeconds {
  double running = 0.0;
  double runnable = 0.0;
};

inline long ThisThreadId() { return long(syscall(SYS_gettid)); }

// Those of each thread of the process but one (the calling one unless
// given), by thread id; empty where the statistics cannot be read.
inline std::map<std::string, ThreadSeconds> SchedulerSeconds(long left_out = ThisThreadId()) {
  const std::string self = std::to_string(left_out);
  std::map<std::string, ThreadSeconds> seconds;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return seconds;
  }
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || entry->d_name == self) {
      continue;
    }
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
    if (FILE *file = std::fopen(path.c_str(), "r")) {
      double running = 0.0, waiting = 0.0;
      if (std::fscanf(file, "%lf %lf", &running, &waiting) == 2) {
        seconds[entry->d_name] = ThreadSeconds{running * 1e-9, (running + waiting) * 1e-9};
      }
      std::fclose(file);
    }
  }
  closedir(dir);
  return seconds;
}

// Seconds of all threads between two readings; a thread started between
// them counts from zero.
inline ThreadSeconds SecondsBetween(const std::map<std::string, ThreadSeconds> &before,
                                    const std::map<std::string, ThreadSeconds> &after) {
  ThreadSeconds sum;
  for (const auto &thread : after) {
    const auto it = before.find(thread.first);
    const ThreadSeconds start = it == before.end() ? ThreadSeconds() : it->second;
    sum.running += thread.second.running - start.running;
    sum.runnable += thread.second.runnable - start.runnable;
  }
  return sum;
}

#endif  // BENCH_THREAD_SECONDS_H
