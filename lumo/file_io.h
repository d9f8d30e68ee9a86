#ifndef LUMO_FILE_IO_H
#define LUMO_FILE_IO_H

// Reading whole files, and replacing files so that a reader never sees a
// half-written one: every output is first written to a temporary file of
// its own next to its target, and a set of outputs is renamed into place
// only when all of them were written.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace lumo {

bool ReadFileBytes(const std::string &path, std::vector<char> *bytes);
bool ReadFileToString(const std::string &path, std::string *text);
FILE *OpenFile(const std::string &path, const char *mode);

// A set of outputs that replace their targets all together or not at all.
//
// Each staged file is written to a new temporary in its target's directory,
// created exclusively and never through a symbolic link, and named
// ".<target name>.<random>.tmp", so that it collides with no other run and
// no leftover matches a glob of the outputs ("*.png", "*.buf"). Targets
// that exist and are not regular files (directories, FIFOs, devices, or
// links to them) are refused, never replaced. Commit renames the files in
// the order they were staged.
//
// Commit keeps the previous targets as hard links until its last rename,
// moves the staged removals aside before the first, and puts everything
// back when a rename fails; a journal next to the first target lets the
// next run (RecoverInterruptedCommits) complete or roll back a commit that
// a kill interrupted. Whatever is staged and not committed is removed by
// Discard, the destructor, and by FatalError (through
// RemoveStagedTemporaries), so a failed run leaves no temporaries; what a
// killed run left is removed by the next run's recovery.
class StagedFiles {
 public:
  StagedFiles() = default;
  ~StagedFiles();
  StagedFiles(const StagedFiles &) = delete;
  StagedFiles &operator=(const StagedFiles &) = delete;

  // Writes the bytes to a temporary for path; false on failure (the set
  // keeps what was staged before, failed_path() names path).
  bool Stage(const std::string &path, const void *bytes, size_t size);
  bool Stage(const std::string &path, const std::string &bytes) {
    return Stage(path, bytes.data(), bytes.size());
  }
  // For writers that open their output by name: the temporary is created
  // (empty) and write fills it by its name, returning false on failure.
  bool StageWith(const std::string &path,
                 const std::function<bool(const std::string &temporary)> &write);
  // An output of an earlier run that this set makes stale: it goes with
  // the commit, or stays when the commit fails (one already gone is no
  // failure).
  void StageRemoval(const std::string &path) { removals_.push_back(path); }
  // Removes the staged removals and renames every staged file to its
  // target; false at the first failure, after which the previous targets
  // and the stale files are back in place and every staged file is removed.
  bool Commit();
  // Removes the staged files; the targets stay as they were.
  void Discard();

  bool empty() const { return staged_.empty(); }
  // Target of the last failure of Stage, StageWith or Commit.
  const std::string &failed_path() const { return failed_path_; }
  // Whether that failure was a stale file that could not be removed.
  bool failed_removal() const { return failed_removal_; }

 private:
  struct Staged {
    std::string temporary;
    std::string path;
  };
  bool Fail(const std::string &path);
  // Commit with the commit lock held.
  bool CommitHeld();

  std::vector<Staged> staged_;
  std::vector<std::string> removals_;
  std::string failed_path_;
  bool failed_removal_ = false;
};

// Replaces one file through a set of its own: true when the whole text was
// written and renamed over path; on failure the previous file is as it was.
bool WriteStringToFile(const std::string &path, const std::string &text);

// Removes the temporaries of every set not yet committed or discarded;
// FatalError calls it before the process ends.
void RemoveStagedTemporaries();

// Finishes what killed runs left in the directories: a commit with every
// rename done is completed (the kept previous and the stale files go);
// otherwise the previous set is put back and the new files removed. Then
// the temporaries of those runs are removed. Journals and temporaries of
// runs still alive are left alone.
void RecoverInterruptedCommits(const std::vector<std::string> &directories);
void RecoverInterruptedCommits(const std::string &directory);

// For an interrupt that ends the process: waits for a commit in progress to
// finish its renames, removes every temporary, and keeps every set from
// staging or committing anything more. Never returns the locks it takes.
void RemoveStagedTemporariesForInterrupt();

// Tests: when set, every staged write whose target the predicate accepts
// fails as a write error would (after its temporary was created). Pass
// nullptr to clear.
void SetStagedWriteFailureForTesting(std::function<bool(const std::string &path)> fail);
// Tests: renames onto targets the predicate accepts fail; nullptr clears.
void SetRenameFailureForTesting(std::function<bool(const std::string &path)> fail);
// Tests: Commit ends the process (status 9) before rename number n, or
// after the last one when n is the set's size, with the stale files moved
// aside; -1 clears.
void SetCommitExitForTesting(int after_renames);

}  // namespace lumo

#endif  // LUMO_FILE_IO_H
