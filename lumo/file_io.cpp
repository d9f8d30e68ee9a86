#include "lumo/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "lumo/console.h"
#include "lumo/scene_paths.h"
#include "util/path.h"

namespace lumo {

namespace {

// Temporaries not yet renamed or removed, so that an exit through
// FatalError or an assertion leaves none behind. Never destroyed: an exit
// may come from any thread, during or after static destruction.
struct LiveTemporaries {
  // Held across a commit's renames, so that an interrupt waits for the set
  // to be whole.
  std::mutex commit;
  std::mutex mutex;
  std::set<std::string> paths;
  std::function<bool(const std::string &)> fail_write;
  std::function<bool(const std::string &)> fail_rename;
  int exit_after_renames = -1;
};

LiveTemporaries &Live() {
  static LiveTemporaries *live = new LiveTemporaries();
  return *live;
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
  const int fd = vlt::path_create_temporary(path, temporary);
  if (fd >= 0) live.paths.insert(*temporary);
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

// A hard link to the target under a name of its own next to it, or "-"
// when there is no target; empty on failure.
std::string KeepPrevious(const std::string &target) {
  if (!Exists(target)) return "-";
  std::string backup;
  const int fd = vlt::path_create_temporary(target, &backup);
  if (fd < 0) return "";
  close(fd);
  unlink(backup.c_str());
  if (link(target.c_str(), backup.c_str()) != 0) return "";
  return backup;
}

// The journal's lines: target, temporary and backup ("-": none), tab
// separated. Complete when no temporary is left: every rename happened.
struct JournalEntry {
  std::string target, temporary, backup;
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

// Puts the previous files back over the renamed ones and removes the rest.
void RollBack(const std::vector<JournalEntry> &entries) {
  for (const JournalEntry &e : entries) {
    if (Exists(e.temporary)) {
      unlink(e.temporary.c_str());
      if (e.backup != "-") unlink(e.backup.c_str());
    } else if (e.backup != "-") {
      std::rename(e.backup.c_str(), e.target.c_str());
    } else {
      unlink(e.target.c_str());
    }
  }
}

void RemoveBackups(const std::vector<JournalEntry> &entries) {
  for (const JournalEntry &e : entries) {
    if (e.backup != "-") unlink(e.backup.c_str());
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
  // Every target is checked before the first rename, so that a target
  // turned into a directory meanwhile fails the set, not half of it.
  for (const Staged &s : staged_) {
    if (!Replaceable(s.path)) {
      Fail(s.path);
      Discard();
      return false;
    }
  }
  std::lock_guard<std::mutex> commit(Live().commit);
  // The previous files stay linked under names of their own until every
  // rename is done, and a journal next to the first target names them all,
  // so that a failed rename here, or the next run after a kill, puts the
  // whole previous set back.
  std::vector<JournalEntry> entries;
  std::string journal_text;
  for (const Staged &s : staged_) {
    const std::string backup = KeepPrevious(s.path);
    if (backup.empty()) {
      RemoveBackups(entries);
      Fail(s.path);
      Discard();
      return false;
    }
    entries.push_back({s.path, s.temporary, backup});
    journal_text += s.path + "\t" + s.temporary + "\t" + backup + "\n";
  }
  std::string journal;
  int journal_fd = -1;
  if (!staged_.empty()) {
    journal_fd = vlt::path_create_temporary(
        vlt::path_join(vlt::path_dirname(staged_[0].path), kJournalPrefix), &journal);
    // Held until the journal is gone: a run that recovers skips live ones.
    if (journal_fd < 0 || flock(journal_fd, LOCK_EX) != 0 ||
        !WriteAll(journal_fd, journal_text.data(), journal_text.size()) || fsync(journal_fd) != 0) {
      if (journal_fd >= 0) {
        close(journal_fd);
        unlink(journal.c_str());
      }
      RemoveBackups(entries);
      Fail(staged_[0].path);
      Discard();
      return false;
    }
  }
  int exit_after = -1;
  {
    LiveTemporaries &live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    exit_after = live.exit_after_renames;
  }
  size_t done = 0;
  for (; done < staged_.size(); ++done) {
    if (int(done) == exit_after) _exit(9);
    const Staged &s = staged_[done];
    if (RenameFails(s.path) || std::rename(s.temporary.c_str(), s.path.c_str()) != 0) break;
    Forget(s.temporary);
  }
  if (done == staged_.size()) {
    if (exit_after == int(done)) _exit(9);
    RemoveBackups(entries);
    if (journal_fd >= 0) {
      unlink(journal.c_str());
      close(journal_fd);
    }
    staged_.clear();
    for (const std::string &path : removals_) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LogInfo("Cannot remove the stale file %s: %s", path.c_str(), std::strerror(errno));
      }
    }
    removals_.clear();
    return true;
  }
  Fail(staged_[done].path);
  RollBack(entries);
  for (const Staged &s : staged_) Forget(s.temporary);
  unlink(journal.c_str());
  close(journal_fd);
  staged_.clear();
  return false;
}

void RecoverInterruptedCommits(const std::string &directory) {
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> journals;
  const std::string prefix = "." + std::string(kJournalPrefix) + ".";
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      journals.push_back(vlt::path_join(directory, name));
    }
  }
  closedir(dir);
  for (const std::string &journal : journals) {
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
    bool complete = true;
    for (const JournalEntry &e : entries) complete = complete && !Exists(e.temporary);
    if (complete) {
      RemoveBackups(entries);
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
  for (const std::string &path : live.paths) unlink(path.c_str());
  live.paths.clear();
}

void RemoveStagedTemporariesForInterrupt() {
  LiveTemporaries &live = Live();
  // Never released: the process ends while holding them.
  live.commit.lock();
  live.mutex.lock();
  for (const std::string &path : live.paths) unlink(path.c_str());
  live.paths.clear();
}

void SetStagedWriteFailureForTesting(std::function<bool(const std::string &path)> fail) {
  LiveTemporaries &live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.fail_write = std::move(fail);
}

}  // namespace lumo
