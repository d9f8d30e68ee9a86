#include "lumo/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "lumo/console.h"
#include "lumo/scene_paths.h"
#include "util/path.h"

namespace lumo {

namespace {

// A directory by its identity, so that two spellings of it share one run
// file.
struct DirectoryKey {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const DirectoryKey &o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

std::string DirectoryOf(const std::string &path) {
  const std::string dir = vlt::path_dirname(path);
  return dir.empty() ? "." : dir;
}

bool KeyOf(const std::string &dir, DirectoryKey *key) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  *key = {st.st_dev, st.st_ino};
  return true;
}

const char kRunFilePrefix[] = ".lumobake-run.";

std::string RandomToken() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string token(10, 'x');
  for (char &c : token) c = kLetters[device() % (sizeof(kLetters) - 1)];
  return token;
}

struct RunFile {
  std::string path;
  int fd;
};

// Temporaries not yet renamed or removed, so that an exit through
// FatalError or an assertion leaves none behind. Never destroyed: an exit
// may come from any thread, during or after static destruction.
//
// A kill leaves them behind instead. Every file this run creates next to
// its targets carries its token in the name, and each such directory holds
// a run file of that token, locked while the run lives: the next run
// removes the files of tokens whose run file it can lock.
struct LiveTemporaries {
  // Held across a commit's renames, so that an interrupt waits for the set
  // to be whole.
  std::mutex commit;
  std::mutex mutex;
  std::map<std::string, DirectoryKey> paths;
  std::function<bool(const std::string &)> fail_write;
  std::function<bool(const std::string &)> fail_rename;
  int exit_after_renames = -1;
  // Made again in a forked child, which must not pass for its parent.
  pid_t pid = 0;
  std::string token;
  std::map<DirectoryKey, RunFile> run_files;
  // Commits running: their kept files are in no list, so the run files
  // stay until they end.
  int commits = 0;
};

LiveTemporaries &Live() {
  static LiveTemporaries *live = new LiveTemporaries();
  if (live->pid != getpid()) {
    // The first call, or the first in a forked child, which has one thread.
    live->pid = getpid();
    live->token = RandomToken();
    live->run_files.clear();
  }
  return *live;
}

// The run file of the directory, made and locked on first use; with the
// mutex held.
bool HoldRunFile(LiveTemporaries &live, const DirectoryKey &key, const std::string &dir) {
  if (live.run_files.count(key) != 0) return true;
  const std::string path = vlt::path_join(dir, kRunFilePrefix + live.token + ".tmp");
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A run recovering the directory may have taken the new file for a
    // dead run's and removed it before the lock was ours.
    struct stat held, named;
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      live.run_files[key] = {path, fd};
      return true;
    }
    close(fd);
  }
  return false;
}

// A new file next to target, named with this run's token; with the mutex
// held. -1 on failure.
int CreateTagged(LiveTemporaries &live, const std::string &target, std::string *name,
                 DirectoryKey *key_out = nullptr) {
  const std::string dir = DirectoryOf(target);
  DirectoryKey key;
  if (!KeyOf(dir, &key) || !HoldRunFile(live, key, dir)) return -1;
  if (key_out != nullptr) *key_out = key;
  return vlt::path_create_temporary(target, live.token, name);
}

int CreateTaggedFile(const std::string &target, std::string *name) {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  return CreateTagged(live, target, name);
}

// Run files of directories that hold nothing of this run any more; with
// the mutex held.
void ReleaseIdleRunFiles(LiveTemporaries &live) {
  if (live.commits > 0) return;
  for (auto it = live.run_files.begin(); it != live.run_files.end();) {
    bool used = false;
    for (const auto &path : live.paths) used = used || !(path.second < it->first || it->first < path.second);
    if (used) {
      ++it;
      continue;
    }
    unlink(it->second.path.c_str());
    close(it->second.fd);
    it = live.run_files.erase(it);
  }
}

void ReleaseAllRunFiles(LiveTemporaries &live) {
  for (const auto &run : live.run_files) unlink(run.second.path.c_str());
  live.run_files.clear();
}

void Forget(const std::string &temporary) {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.paths.erase(temporary);
}

void Remove(const std::string &temporary) {
  unlink(temporary.c_str());
  Forget(temporary);
}

void ReleaseIdle() {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  ReleaseIdleRunFiles(live);
}

bool WriteFails(const std::string &path) {
  std::function<bool(const std::string &)> fail;
  {
    LiveTemporaries &live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    fail = live.fail_write;
  }
  return fail && fail(path);
}

// Existing targets are replaced only when they are regular files (or
// links, which the rename replaces without touching what they name, unless
// that is something other than a regular file).
bool Replaceable(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// A new temporary next to path, created exclusively and remembered, so
// that a fatal exit removes it; -1 on failure.
int CreateTemporary(const std::string &path, std::string *temporary) {
  // Created and remembered under one lock: an exit that holds it finds
  // every temporary there is.
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  DirectoryKey key;
  const int fd = CreateTagged(live, path, temporary, &key);
  if (fd >= 0) live.paths[*temporary] = key;
  return fd;
}

bool WriteAll(int fd, const void *bytes, size_t size) {
  const char *p = static_cast<const char *>(bytes);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, p + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// The bytes reach the disk before the rename makes them visible, so a
// crash cannot leave an empty file under the target's name.
bool SyncFile(const std::string &temporary) {
  const int fd = open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(fd) == 0;
  return (close(fd) == 0) && ok;
}

}  // namespace

bool ReadFileBytes(const std::string &path, std::vector<char> *bytes) {
  uint64_t size = 0;
  if (!GetFileSize(path, &size)) return false;
  try {
    bytes->assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc &) {
    bytes->clear();
    return false;
  } catch (const std::length_error &) {
    bytes->clear();
    return false;
  }
  if (size == 0) return true;
  FILE *file = OpenFile(path, "rb");
  if (file == nullptr) return false;
  const size_t read = std::fread(bytes->data(), 1, bytes->size(), file);
  std::fclose(file);
  return read == bytes->size();
}

bool ReadFileToString(const std::string &path, std::string *text) {
  std::vector<char> bytes;
  if (!ReadFileBytes(path, &bytes)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

FILE *OpenFile(const std::string &path, const char *mode) { return vlt::path_fopen(path, mode); }

StagedFiles::~StagedFiles() { Discard(); }

bool StagedFiles::Fail(const std::string &path) {
  failed_path_ = path;
  return false;
}

bool StagedFiles::Stage(const std::string &path, const void *bytes, size_t size) {
  if (!Replaceable(path)) return Fail(path);
  std::string temporary;
  const int fd = CreateTemporary(path, &temporary);
  if (fd < 0) return Fail(path);
  bool ok = WriteAll(fd, bytes, size) && !WriteFails(path) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok) {
    Remove(temporary);
    ReleaseIdle();
    return Fail(path);
  }
  staged_.push_back({temporary, path});
  return true;
}

bool StagedFiles::StageWith(const std::string &path,
                            const std::function<bool(const std::string &temporary)> &write) {
  if (!Replaceable(path)) return Fail(path);
  std::string temporary;
  const int fd = CreateTemporary(path, &temporary);
  if (fd < 0) return Fail(path);
  if (close(fd) != 0 || !write(temporary) || WriteFails(path) || !SyncFile(temporary)) {
    Remove(temporary);
    ReleaseIdle();
    return Fail(path);
  }
  staged_.push_back({temporary, path});
  return true;
}

namespace {

// Journals are ".lumobake-commit.<random>.tmp", like every temporary.
const char kJournalPrefix[] = "lumobake-commit";

bool RenameFails(const std::string &path) {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  return live.fail_rename && live.fail_rename(path);
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The journal names files by absolute paths: the next run may start
// elsewhere.
std::string Absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  return vlt::path_join(CurrentWorkingDir(), path);
}

// A hard link to the target under a name of its own next to it, or "-"
// when there is no target; empty on failure.
std::string KeepPrevious(const std::string &target) {
  if (!Exists(target)) return "-";
  std::string backup;
  const int fd = CreateTaggedFile(target, &backup);
  if (fd < 0) return "";
  close(fd);
  unlink(backup.c_str());
  if (link(target.c_str(), backup.c_str()) != 0) return "";
  return backup;
}

// The journal's lines: target, temporary and backup ("-": none), tab
// separated. A removal has no temporary; its backup is the name the stale
// file moves to before the first rename. Complete when no temporary is
// left: every rename happened.
struct JournalEntry {
  std::string target, temporary, backup;
  bool removal() const { return temporary.empty(); }
};

std::vector<JournalEntry> ParseJournal(const std::string &text) {
  std::vector<JournalEntry> entries;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short by a kill
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    entries.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return entries;
}

bool Complete(const std::vector<JournalEntry> &entries) {
  for (const JournalEntry &e : entries) {
    if (!e.removal() && Exists(e.temporary)) return false;
  }
  return true;
}

// Puts the previous files back over the renamed ones, and the stale ones
// back in place, and removes the rest.
void RollBack(const std::vector<JournalEntry> &entries) {
  for (const JournalEntry &e : entries) {
    if (e.removal()) {
      if (!Exists(e.target) && Exists(e.backup)) {
        std::rename(e.backup.c_str(), e.target.c_str());
      } else {
        unlink(e.backup.c_str());
      }
    } else if (Exists(e.temporary)) {
      unlink(e.temporary.c_str());
      if (e.backup != "-") unlink(e.backup.c_str());
    } else if (e.backup != "-") {
      std::rename(e.backup.c_str(), e.target.c_str());
    } else {
      unlink(e.target.c_str());
    }
  }
}

// After every rename: the previous and the stale files go.
void Finish(const std::vector<JournalEntry> &entries) {
  for (const JournalEntry &e : entries) {
    if (e.backup != "-") unlink(e.backup.c_str());
    // A stale file not yet moved aside (a set of removals only).
    if (e.removal()) unlink(e.target.c_str());
  }
}

// Before anything moved: the kept links and the names reserved for stale
// files.
void RemoveBackups(const std::vector<JournalEntry> &entries) {
  for (const JournalEntry &e : entries) {
    if (e.backup != "-") unlink(e.backup.c_str());
  }
}

bool IsTaggedWith(const std::string &name, const std::string &token) {
  // ".<target name>.<token>-<10 letters>.tmp"
  const size_t tail = 1 + token.size() + 1 + 10 + 4;
  return name.size() > tail + 1 && name[0] == '.' &&
         name.compare(name.size() - 4, 4, ".tmp") == 0 &&
         name.compare(name.size() - tail, token.size() + 2, "." + token + "-") == 0;
}

std::vector<std::string> Names(const std::string &directory) {
  std::vector<std::string> names;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

void RecoverJournals(const std::string &directory) {
  const std::string prefix = "." + std::string(kJournalPrefix) + ".";
  for (const std::string &name : Names(directory)) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() <= 4 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    const std::string journal = vlt::path_join(directory, name);
    const int fd = open(journal.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A journal whose run is still committing is locked.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    std::string text;
    ReadFileToString(journal, &text);
    const std::vector<JournalEntry> entries = ParseJournal(text);
    if (Complete(entries)) {
      Finish(entries);
      LogInfo("Completed the interrupted replacement of %zu files in %s", entries.size(),
              directory.c_str());
    } else {
      RollBack(entries);
      LogInfo("Rolled back the interrupted replacement of %zu files in %s", entries.size(),
              directory.c_str());
    }
    unlink(journal.c_str());
    close(fd);
  }
}

// The files of runs that ended without removing them (killed): their run
// files are no longer locked.
void RemoveLeftovers(const std::string &directory) {
  const std::string prefix = kRunFilePrefix;
  const std::vector<std::string> names = Names(directory);
  for (const std::string &name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() <= prefix.size() + 4 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    // This run's own files are locked too, also in a forked child.
    const std::string token = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const std::string run_file = vlt::path_join(directory, name);
    const int fd = open(run_file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    int removed = 0;
    for (const std::string &other : names) {
      if (IsTaggedWith(other, token) && unlink(vlt::path_join(directory, other).c_str()) == 0) {
        ++removed;
      }
    }
    if (removed > 0) {
      LogInfo("Removed %d temporary files of an interrupted run in %s", removed,
              directory.c_str());
    }
    unlink(run_file.c_str());
    close(fd);
  }
}

}  // namespace

bool StagedFiles::Commit() {
  // No set commits once the run is interrupted: it ends with the previous
  // set in place.
  if (PendingInterrupt()) {
    Discard();
    EndIfInterrupted();
  }
  failed_removal_ = false;
  // Every target is checked before the first rename, so that a target
  // turned into a directory meanwhile fails the set, not half of it.
  for (const Staged &s : staged_) {
    if (!Replaceable(s.path)) {
      Fail(s.path);
      Discard();
      return false;
    }
  }
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> commit(live.commit);
  {
    std::lock_guard<std::mutex> lock(live.mutex);
    ++live.commits;
  }
  const bool committed = CommitHeld();
  {
    std::lock_guard<std::mutex> lock(live.mutex);
    --live.commits;
    ReleaseIdleRunFiles(live);
  }
  return committed;
}

bool StagedFiles::CommitHeld() {
  std::vector<std::string> removals;
  for (const std::string &path : removals_) {
    if (Exists(path)) removals.push_back(path);
  }
  removals_.clear();
  int exit_after = -1;
  {
    LiveTemporaries &live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    exit_after = live.exit_after_renames;
  }
  // One rename replaces one file whole: nothing to keep or journal.
  if (staged_.size() == 1 && removals.empty() && exit_after < 0) {
    const Staged s = staged_[0];
    if (RenameFails(s.path) || std::rename(s.temporary.c_str(), s.path.c_str()) != 0) {
      Fail(s.path);
      Discard();
      return false;
    }
    Forget(s.temporary);
    staged_.clear();
    return true;
  }
  // The previous files stay linked under names of their own until every
  // rename is done, the stale ones get names to move to, and a journal
  // next to the first target names them all, so that a failed rename here,
  // or the next run after a kill, puts the whole previous set back.
  std::vector<JournalEntry> entries;
  std::string journal_text;
  auto abandon = [&](const std::string &path, bool removal) {
    RemoveBackups(entries);
    Fail(path);
    failed_removal_ = removal;
    Discard();
    return false;
  };
  for (const Staged &s : staged_) {
    const std::string backup = KeepPrevious(s.path);
    if (backup.empty()) return abandon(s.path, false);
    entries.push_back({Absolute(s.path), Absolute(s.temporary), backup == "-" ? "-" : Absolute(backup)});
  }
  for (const std::string &path : removals) {
    std::string aside;
    const int fd = CreateTaggedFile(path, &aside);
    if (fd < 0) return abandon(path, true);
    close(fd);
    entries.push_back({Absolute(path), "", Absolute(aside)});
  }
  if (entries.empty()) return true;
  for (const JournalEntry &e : entries) {
    journal_text += e.target + "\t" + e.temporary + "\t" + e.backup + "\n";
  }
  std::string journal;
  const int journal_fd = vlt::path_create_temporary(
      vlt::path_join(DirectoryOf(entries[0].target), kJournalPrefix), &journal);
  // Held until the journal is gone: a run that recovers skips live ones.
  if (journal_fd < 0 || flock(journal_fd, LOCK_EX) != 0 ||
      !WriteAll(journal_fd, journal_text.data(), journal_text.size()) || fsync(journal_fd) != 0) {
    if (journal_fd >= 0) {
      close(journal_fd);
      unlink(journal.c_str());
    }
    return abandon(entries[0].target, false);
  }
  // Stale files move aside first, so that each can fail (an immutable one)
  // while the set can still go back whole.
  std::string failed;
  bool failed_removal = false;
  for (const JournalEntry &e : entries) {
    if (!e.removal()) continue;
    if (RenameFails(e.target) || std::rename(e.target.c_str(), e.backup.c_str()) != 0) {
      failed = e.target;
      failed_removal = true;
      break;
    }
  }
  size_t done = 0;
  if (failed.empty()) {
    for (; done < staged_.size(); ++done) {
      if (int(done) == exit_after) _exit(9);
      const Staged &s = staged_[done];
      if (RenameFails(s.path) || std::rename(s.temporary.c_str(), s.path.c_str()) != 0) {
        failed = s.path;
        break;
      }
      Forget(s.temporary);
    }
  }
  if (failed.empty()) {
    if (exit_after == int(done)) _exit(9);
    Finish(entries);
    unlink(journal.c_str());
    close(journal_fd);
    staged_.clear();
    return true;
  }
  Fail(failed);
  failed_removal_ = failed_removal;
  RollBack(entries);
  for (const Staged &s : staged_) Forget(s.temporary);
  unlink(journal.c_str());
  close(journal_fd);
  staged_.clear();
  return false;
}

void RecoverInterruptedCommits(const std::vector<std::string> &directories) {
  // Every journal first: one may need kept files in another directory,
  // which the leftovers of its run would otherwise take.
  for (const std::string &directory : directories) RecoverJournals(directory);
  for (const std::string &directory : directories) RemoveLeftovers(directory);
}

void RecoverInterruptedCommits(const std::string &directory) {
  RecoverInterruptedCommits(std::vector<std::string>{directory});
}

void SetRenameFailureForTesting(std::function<bool(const std::string &path)> fail) {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.fail_rename = std::move(fail);
}

void SetCommitExitForTesting(int after_renames) {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.exit_after_renames = after_renames;
}

void StagedFiles::Discard() {
  for (const Staged &s : staged_) Remove(s.temporary);
  staged_.clear();
  ReleaseIdle();
}

bool WriteStringToFile(const std::string &path, const std::string &text) {
  StagedFiles files;
  return files.Stage(path, text) && files.Commit();
}

void RemoveStagedTemporaries() {
  LiveTemporaries &live = Live();
  // An exit from inside a staged write holds the lock already; removing
  // the others is not worth a deadlock then.
  std::unique_lock<std::mutex> lock(live.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (const auto &path : live.paths) unlink(path.first.c_str());
  live.paths.clear();
  ReleaseAllRunFiles(live);
}

void RemoveStagedTemporariesForInterrupt() {
  LiveTemporaries &live = Live();
  // Never released: the process ends while holding them.
  live.commit.lock();
  live.mutex.lock();
  for (const auto &path : live.paths) unlink(path.first.c_str());
  live.paths.clear();
  ReleaseAllRunFiles(live);
}

void SetStagedWriteFailureForTesting(std::function<bool(const std::string &path)> fail) {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.fail_write = std::move(fail);
}

}  // namespace lumo
