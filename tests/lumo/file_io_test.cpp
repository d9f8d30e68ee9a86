#include "lumo/file_io.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/console.h"

namespace lumo {
namespace {

using lumo_test::ListDir;
using lumo_test::ReadFile;
using lumo_test::TempDir;

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Clears the failure hook however the test ends.
struct FailingWrites {
  explicit FailingWrites(std::function<bool(const std::string &)> fail) {
    SetStagedWriteFailureForTesting(std::move(fail));
  }
  ~FailingWrites() { SetStagedWriteFailureForTesting(nullptr); }
};

TEST(FileIoWriteString, FailureLeavesNoFileBehind) {
  TempDir dir;
  const std::string path = dir.Path("out.json");
  EXPECT_TRUE(WriteStringToFile(path, "first"));
  EXPECT_TRUE(WriteStringToFile(path, "2"));
  EXPECT_EQ(ReadFile(path), "2");

  // The target is a non-empty directory: refused, nothing changes.
  const std::string blocked = dir.Path("blocked");
  mkdir(blocked.c_str(), 0777);
  WriteText(blocked + "/inside", "x");
  EXPECT_FALSE(WriteStringToFile(blocked, "text"));
  EXPECT_FALSE(WriteStringToFile(dir.Path("no/such/dir.json"), "text"));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"blocked", "out.json"}));
  EXPECT_EQ(ReadFile(blocked + "/inside"), "x");
}

TEST(FileIoRead, ReadFileBytes) {
  TempDir dir;
  std::vector<char> bytes = {'x'};
  EXPECT_FALSE(ReadFileBytes(dir.Path("missing"), &bytes));
  WriteText(dir.Path("empty"), "");
  EXPECT_TRUE(ReadFileBytes(dir.Path("empty"), &bytes));
  EXPECT_TRUE(bytes.empty());
  WriteText(dir.Path("abc"), "abc");
  EXPECT_TRUE(ReadFileBytes(dir.Path("abc"), &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  // A directory exists but cannot be read as a file.
  EXPECT_FALSE(ReadFileBytes(dir.path(), &bytes));
}

TEST(StagedFilesTest, ReplacesTheWholeSetOrNothing) {
  TempDir dir;
  const std::vector<std::string> names = {"a.buf", "b.png", "c.json"};
  for (const std::string &name : names) WriteText(dir.Path(name), "old " + name);

  // The third write fails: nothing is replaced and nothing is left.
  {
    std::vector<std::string> seen;  // the directory while the last write runs
    FailingWrites hook([&](const std::string &path) {
      seen = ListDir(dir.path());
      return path == dir.Path("c.json");
    });
    StagedFiles files;
    for (const std::string &name : names) {
      EXPECT_EQ(files.Stage(dir.Path(name), "new " + name), name != "c.json") << name;
    }
    EXPECT_EQ(files.failed_path(), dir.Path("c.json"));
    // Temporaries are hidden, end in ".tmp" and match no glob of the outputs;
    // so does the run's locked file that marks them as its own.
    ASSERT_EQ(seen.size(), 7u);
    int temporaries = 0;
    for (const std::string &name : seen) {
      if (name[0] != '.') continue;
      ++temporaries;
      EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
      EXPECT_NE(fnmatch("*.png", name.c_str(), 0), 0) << name;
      EXPECT_NE(fnmatch("*.buf", name.c_str(), 0), 0) << name;
    }
    EXPECT_EQ(temporaries, 4);
  }
  EXPECT_EQ(ListDir(dir.path()), names);
  for (const std::string &name : names) EXPECT_EQ(ReadFile(dir.Path(name)), "old " + name);

  // Two sets for the same targets at once (two runs): both stage, both
  // commit, the later wins.
  StagedFiles first, second;
  for (const std::string &name : names) {
    ASSERT_TRUE(first.Stage(dir.Path(name), "first " + name));
    ASSERT_TRUE(second.Stage(dir.Path(name), "second " + name));
  }
  EXPECT_TRUE(first.Commit());
  EXPECT_TRUE(second.Commit());
  EXPECT_EQ(ListDir(dir.path()), names);
  for (const std::string &name : names) EXPECT_EQ(ReadFile(dir.Path(name)), "second " + name);

  // Discarded (or destroyed) sets leave the targets.
  {
    StagedFiles dropped;
    ASSERT_TRUE(dropped.Stage(dir.Path("a.buf"), "dropped"));
    ASSERT_TRUE(dropped.StageWith(dir.Path("d.png"), [](const std::string &temporary) {
      std::ofstream(temporary) << "by name";
      return true;
    }));
  }
  EXPECT_EQ(ListDir(dir.path()), names);
  EXPECT_EQ(ReadFile(dir.Path("a.buf")), "second a.buf");
}

TEST(StagedFilesTest, NeverWritesThroughOrReplacesOtherNodes) {
  TempDir dir;
  WriteText(dir.Path("victim.txt"), "victim");
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink("fifo", dir.Path("to_fifo").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0777), 0);
  ASSERT_EQ(symlink("victim.txt", dir.Path("to_victim").c_str()), 0);
  for (const char *name : {"fifo", "to_fifo", "dir"}) {
    StagedFiles files;
    EXPECT_FALSE(files.Stage(dir.Path(name), "x")) << name;
    EXPECT_FALSE(files.StageWith(dir.Path(name), [](const std::string &) { return true; }))
        << name;
    EXPECT_EQ(files.failed_path(), dir.Path(name));
  }
  struct stat st;
  ASSERT_EQ(lstat(dir.Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(dir.Path("to_fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A link to a regular file is replaced itself; what it names stays.
  EXPECT_TRUE(WriteStringToFile(dir.Path("to_victim"), "new"));
  EXPECT_EQ(ReadFile(dir.Path("victim.txt")), "victim");
  ASSERT_EQ(lstat(dir.Path("to_victim").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir.Path("to_victim")), "new");
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"dir", "fifo", "to_fifo", "to_victim", "victim.txt"}));
}

TEST(StagedFilesDeathTest, AnExitRemovesWhatWasStaged) {
  TempDir dir;
  WriteText(dir.Path("kept.buf"), "old");
  EXPECT_EXIT(
      {
        lumo_test::EndWithoutFinalizers();
        StagedFiles files;
        files.Stage(dir.Path("kept.buf"), "new");
        files.Stage(dir.Path("other.buf"), "new");
        FatalError("Failed to write something");
      },
      testing::ExitedWithCode(1), "Failed to write something");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"kept.buf"}));
  EXPECT_EQ(ReadFile(dir.Path("kept.buf")), "old");
}

// A set of three outputs over a previous set of three: "b.png" is new,
// "c.png" is stale.
struct SetDir {
  TempDir dir;
  SetDir() {
    WriteText(dir.Path("a.png"), "old a");
    WriteText(dir.Path("c.png"), "old c");
    WriteText(dir.Path("uvs1.buf"), "old uvs1");
  }
  void Stage(StagedFiles *files) {
    ASSERT_TRUE(files->Stage(dir.Path("a.png"), "new a"));
    ASSERT_TRUE(files->Stage(dir.Path("b.png"), "new b"));
    ASSERT_TRUE(files->Stage(dir.Path("uvs1.buf"), "new uvs1"));
    files->StageRemoval(dir.Path("c.png"));
  }
  void ExpectOld() {
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a.png", "c.png", "uvs1.buf"}));
    EXPECT_EQ(ReadFile(dir.Path("a.png")), "old a");
    EXPECT_EQ(ReadFile(dir.Path("c.png")), "old c");
    EXPECT_EQ(ReadFile(dir.Path("uvs1.buf")), "old uvs1");
  }
  void ExpectNew() {
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a.png", "b.png", "uvs1.buf"}));
    EXPECT_EQ(ReadFile(dir.Path("a.png")), "new a");
    EXPECT_EQ(ReadFile(dir.Path("b.png")), "new b");
    EXPECT_EQ(ReadFile(dir.Path("uvs1.buf")), "new uvs1");
  }
};

// A rename that fails inside the commit (an immutable target, or a stale
// file that cannot move) puts the renamed targets and the stale files
// back: the previous set stays whole, with nothing beside.
TEST(StagedFilesTest, FailedRenameRestoresThePreviousSet) {
  for (const char *failing : {"a.png", "b.png", "uvs1.buf", "c.png"}) {
    SCOPED_TRACE(failing);
    SetDir set;
    const std::string target = set.dir.Path(failing);
    SetRenameFailureForTesting([target](const std::string &path) { return path == target; });
    StagedFiles files;
    set.Stage(&files);
    EXPECT_FALSE(files.Commit());
    SetRenameFailureForTesting(nullptr);
    EXPECT_EQ(files.failed_path(), target);
    EXPECT_EQ(files.failed_removal(), std::string(failing) == "c.png");
    set.ExpectOld();
  }
}

// A kill at any point of the commit leaves a journal from which the next
// run restores the previous set, stale file included, or completes the new
// one once every rename happened.
TEST(StagedFilesDeathTest, NextRunFinishesAKilledCommit) {
  for (int renames = 0; renames <= 3; ++renames) {
    SCOPED_TRACE(renames);
    SetDir set;
    EXPECT_EXIT(
        {
          lumo_test::EndWithoutFinalizers();
          SetCommitExitForTesting(renames);
          StagedFiles files;
          set.Stage(&files);
          files.Commit();
        },
        testing::ExitedWithCode(9), "");
    // The killed run left its journal and kept files behind.
    EXPECT_GT(ListDir(set.dir.path()).size(), 3u);
    RecoverInterruptedCommits(set.dir.path());
    if (renames < 3) {
      set.ExpectOld();
    } else {
      set.ExpectNew();
    }
  }
}

// What a killed run left before its commit goes with the next run's
// recovery; the files of a run still alive stay.
TEST(StagedFilesDeathTest, NextRunRemovesWhatAKilledRunLeft) {
  SetDir set;
  EXPECT_EXIT(
      {
        lumo_test::EndWithoutFinalizers();
        StagedFiles files;
        set.Stage(&files);
        _exit(9);
      },
      testing::ExitedWithCode(9), "");
  // Three temporaries and the run's file.
  EXPECT_EQ(ListDir(set.dir.path()).size(), 7u);
  StagedFiles live;
  ASSERT_TRUE(live.Stage(set.dir.Path("d.png"), "live d"));
  RecoverInterruptedCommits(set.dir.path());
  // The previous set, the live temporary and its run's file.
  EXPECT_EQ(ListDir(set.dir.path()).size(), 5u);
  EXPECT_TRUE(live.Commit());
  EXPECT_EQ(ListDir(set.dir.path()),
            (std::vector<std::string>{"a.png", "c.png", "d.png", "uvs1.buf"}));
  EXPECT_EQ(ReadFile(set.dir.Path("d.png")), "live d");
}

}  // namespace
}  // namespace lumo
