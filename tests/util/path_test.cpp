/*
 * Checks path splitting and joining, file queries, whole-file reads and writes, directory hashing,
 * include expansion and the lookup of resource directories. Tests that touch the disk build their
 * own small tree in a temporary directory through the fixture, then compare results with strings
 * assembled from the same joined paths, so they do not depend on where that directory lies. The
 * include tests write headers first, since expansion reads them from disk. The last test changes
 * process-wide environment variables and path settings, and its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <OpenImageIO/sysutil.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/program.h"
#include "util/md5.h"
#include "util/path.h"

namespace vlt {
namespace {

// Members are initialized in declaration order, so temp_ has to stay above dir_, which is filled
// from it.
class PathTest : public testing::Test {
 protected:
  std::string file(const std::string &name) const { return path_join(dir_, name); }
  // Returns void because a fatal gtest assertion leaves the enclosing function with a plain
  // return. A failure here ends the helper only; the calling test runs on, already marked as
  // failed.
  void write(const std::string &name, const std::string &text) const
  {
    ASSERT_TRUE(path_write_text(file(name), text)) << name;
  }

  lumo_test::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST(Path, NameOperations)
{
  // A trailing slash counts as an empty last component: "dir/" gives the name "." and the
  // directory "dir". A bare name has an empty directory, while the root is its own name and its
  // own directory.
  const struct {
    const char *path, *filename, *dirname;
  } cases[] = {
      {"dir/file.txt", "file.txt", "dir"},
      {"dir/", ".", "dir"},
      {"file", "file", ""},
      {"a/b/c", "c", "a/b"},
      {"/", "/", "/"},
      {"/file", "file", "/"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(path_filename(c.path), c.filename) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dirname) << c.path;
  }

  // Exactly one separator ends up between two non-empty parts, whichever side brought it. An empty
  // part adds none, so joining "a" with "" gives "a" and not "a/".
  const struct {
    const char *dir, *file, *joined;
  } joins[] = {
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"a", "/b", "a/b"},
      {"", "b", "b"},
      {"a", "", "a"},
      {"/", "etc", "/etc"},
  };
  for (const auto &c : joins) {
    EXPECT_EQ(path_join(c.dir, c.file), c.joined) << c.dir << " + " << c.file;
  }
}

TEST_F(PathTest, StatQueries)
{
  write("f.txt", "12345");
  EXPECT_TRUE(path_exists(dir_));
  EXPECT_TRUE(path_exists(dir_ + "/"));
  EXPECT_TRUE(path_is_directory(dir_ + "/"));
  EXPECT_TRUE(path_exists(file("f.txt")));
  EXPECT_TRUE(path_exists(file("f.txt") + "/"));  // tested without the separator
  EXPECT_FALSE(path_is_directory(file("f.txt")));
  EXPECT_EQ(path_file_size(file("f.txt")), 5u);
  EXPECT_FALSE(path_exists(file("missing")));
  // The largest size_t marks a file that cannot be sized, which keeps it apart from an empty file
  // of size 0.
  EXPECT_EQ(path_file_size(file("missing")), size_t(-1));
  EXPECT_TRUE(path_is_directory("/"));
}

TEST_F(PathTest, WriteAndReadRoundTrip)
{
  vector<uint8_t> bytes;
  for (int i = 0; i < 3000; i++) {
    // Since 7 is odd, the low byte runs through all 256 values before repeating; i = 37 gives 259,
    // stored as 3. The data therefore holds zero bytes and newlines, which a text-style read or
    // write could alter.
    bytes.push_back(uint8_t(i * 7));
  }
  const std::string nested = file("x/y/z/data.bin");
  ASSERT_TRUE(path_write_binary(nested, bytes));  // creates x/y/z
  EXPECT_TRUE(path_is_directory(file("x/y/z")));
  vector<uint8_t> back;
  ASSERT_TRUE(path_read_binary(nested, back));
  EXPECT_EQ(back, bytes);

  std::string text;
  // The literal is taken only up to its embedded null character, so five bytes reach the file and
  // "tail" does not.
  ASSERT_TRUE(path_write_text(file("t.txt"), "line\n\0tail"));
  ASSERT_TRUE(path_read_text(file("t.txt"), text));
  EXPECT_EQ(text, "line\n");

  vector<char> chars;
  ASSERT_TRUE(path_read_binary(file("t.txt"), chars));
  EXPECT_EQ(std::string(chars.begin(), chars.end()), "line\n");
}

TEST_F(PathTest, FailedReadsAndWritesReportFalse)
{
  write("empty", "");
  write("file", "x");
  vector<uint8_t> bytes(4, 1);
  std::string text = "keep";

  // Empty, missing and directory sources give false and no bytes.
  for (const std::string &path : {file("empty"), file("missing"), dir_}) {
    // Refilled on every pass, because the previous read emptied the vector and the check below
    // would otherwise prove nothing.
    bytes.assign(4, 1);
    EXPECT_FALSE(path_read_binary(path, bytes)) << path;
    EXPECT_TRUE(bytes.empty()) << path;
    EXPECT_FALSE(path_read_text(path, text)) << path;
  }

  // A directory cannot be made below a file.
  EXPECT_FALSE(path_create_directories(file("file/sub/x")));
  EXPECT_FALSE(path_write_text(file("file/sub/x"), "data"));
  EXPECT_TRUE(path_create_directories(file("a/b/c")));
  EXPECT_TRUE(path_is_directory(file("a/b")));

  // The always-full device accepts the open; a small write fails only when
  // the close flushes it, a large one already in the write.
  if (path_exists("/dev/full")) {
    for (const size_t size : {size_t(10), size_t(1) << 16}) {
      EXPECT_FALSE(path_write_binary("/dev/full", vector<uint8_t>(size, 7))) << size;
    }
    // The failed writes must not have removed their target.
    EXPECT_TRUE(path_exists("/dev/full"));
  }
}

TEST_F(PathTest, DirectoryHashIsSortedAndCoversNamesAndContents)
{
  // A missing directory contributes no files, so the result is the hash of empty input rather than
  // an error.
  EXPECT_EQ(path_files_md5_hash(file("missing")), md5_string(""));

  const std::string root = file("k");
  ASSERT_TRUE(path_write_text(path_join(root, "b.h"), "bee"));
  ASSERT_TRUE(path_write_text(path_join(root, "a/c.h"), "sea"));
  ASSERT_TRUE(path_write_text(path_join(root, "d.h"), "dee"));

  const std::string expected = md5_string(path_join(root, "a/c.h") + "sea" +
                                          path_join(root, "b.h") + "bee" +
                                          path_join(root, "d.h") + "dee");
  EXPECT_EQ(path_files_md5_hash(root), expected);

  // A link back up the tree is not followed forever.
  ASSERT_EQ(symlink(root.c_str(), path_join(root, "a/loop").c_str()), 0);
  const std::string with_loop = path_files_md5_hash(root);
  EXPECT_EQ(with_loop.size(), 32u);

  // Compared with the hash taken after the link was made, so that only the changed contents can
  // account for the difference.
  ASSERT_TRUE(path_write_text(path_join(root, "d.h"), "dee!"));
  EXPECT_NE(path_files_md5_hash(root), with_loop);
}

TEST_F(PathTest, IncludeExpansion)
{
  write("inc/a.h", "int a;\n#include \"b.h\"\nint a2;");
  write("inc/b.h", "int b;");
  write("c.h", "int c;");
  // The main file is never written: its text is passed in, and this path appears only in the line
  // directives.
  const std::string main_path = path_join(dir_, "main.cl");
  const std::string a_path = path_join(dir_, "inc/a.h");
  const std::string b_path = path_join(dir_, "inc/b.h");

  const std::string source =
      "// top\n"
      "#include \"inc/a.h\"\n"
      "#  include   \"c.h\"  \n"
      "#include <stdio.h>\n"
      "#include \"nowhere.h\"\n"
      "end";
  const std::string expected =
      "// top\n"
      "#line 1 \"" + a_path + "\"\n"
      "int a;\n"
      "#line 1 \"" + b_path + "\"\n"
      "int b;\n"
      "\n"
      "#line 3 \"" + path_join(dir_, "inc/a.h") + "\"\n"
      "int a2;\n"
      "\n"
      "#line 3 \"" + main_path + "\"\n"
      "#line 1 \"" + path_join(dir_, "c.h") + "\"\n"
      "int c;\n"
      "\n"
      "#line 4 \"" + main_path + "\"\n"
      "#include <stdio.h>\n"
      "#include \"nowhere.h\"\n"
      "end\n";
  EXPECT_EQ(path_source_replace_includes(source, dir_, "main.cl"), expected);
}

TEST_F(PathTest, IncludeExpansionEdgeCases)
{
  // Lines come back with a newline each; empty lines stay.
  EXPECT_EQ(path_source_replace_includes("a\n\nb", dir_, "m.cl"), "a\n\nb\n");
  EXPECT_EQ(path_source_replace_includes("", dir_, "m.cl"), "");

  // Directive file names are escaped for a string literal.
  write("q\"?.h", "x");
  EXPECT_EQ(path_source_replace_includes("#include \"q\"?.h\"", dir_, "m.cl"),
            "#include \"q\"?.h\"\n");  // the name ends at the second quote: q
  write("q", "y");
  // Used without any escaping, so the expected text holds only while the temporary path has no
  // character that needs it.
  const std::string escaped_dir = dir_;
  // With q now present, the include expands and the rest of the line, ?.h", is kept after the
  // pasted text. In the resuming directive the apostrophe and the question mark of the main file's
  // name each gain a backslash.
  EXPECT_EQ(path_source_replace_includes("#include \"q\"?.h\"", dir_, "it's?.cl"),
            "#line 1 \"" + escaped_dir + "/q\"\ny\n\n?.h\"\n#line 2 \"" + escaped_dir +
                "/it\\'s\\?.cl\"\n");

  // Self and mutual inclusion stop instead of recursing without end; the
  // include that closes the cycle stays as it is.
  write("self.h", "s\n#include \"self.h\"");
  const std::string self = path_source_replace_includes("#include \"self.h\"", dir_, "m.cl");
  EXPECT_EQ(self,
            "#line 1 \"" + file("self.h") + "\"\ns\n#include \"self.h\"\n\n#line 2 \"" +
                file("m.cl") + "\"\n");
  write("p.h", "#include \"r.h\"");
  write("r.h", "#include \"p.h\"");
  const std::string mutual = path_source_replace_includes("#include \"p.h\"", dir_, "m.cl");
  EXPECT_NE(mutual.find("#line 1 \"" + file("r.h") + "\""), std::string::npos);
  // A loose bound that fails if the two files keep pasting each other for many rounds.
  EXPECT_LT(mutual.size(), 1000u);
}

// A tree of guarded headers where each level includes the next twice: the
// plain expansion doubles per level, the include-once one pastes each file
// once, and what follows a dropped include keeps its line.
TEST_F(PathTest, IncludeOnceExpansionPastesEachFileOnce)
{
  const int levels = 10;
  for (int i = 0; i < levels; ++i) {
    const std::string next = "l" + std::to_string(i + 1) + ".h";
    const std::string guard = "L" + std::to_string(i) + "_H";
    // Each level but the last includes the next one twice and declares its own x variable; l9.h
    // holds only the leaf.
    write("l" + std::to_string(i) + ".h",
          "#ifndef " + guard + "\n#define " + guard + "\n" +
              (i + 1 < levels ? "#include \"" + next + "\"\n#include \"" + next +
                                    "\"\nint x" + std::to_string(i) + ";"
                              : std::string("int leaf;")) +
              "\n#endif");
  }
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  const std::string plain = path_source_replace_includes("#include \"l0.h\"", dir_, "m.cl");
  const std::string once =
      path_source_replace_includes_once("#include \"l0.h\"", dir_, "m.cl");
  // l0.h is pasted once, l1.h twice, l2.h four times, and so on up to 2^9 = 512 copies of the leaf
  // in l9.h.
  EXPECT_EQ(count(plain, "int leaf;"), size_t(1) << (levels - 1));
  EXPECT_EQ(count(once, "int leaf;"), 1u);
  for (int i = 0; i + 1 < levels; ++i)
    EXPECT_EQ(count(once, "int x" + std::to_string(i) + ";"), 1u) << i;

  write("top.cl", "#include \"l8.h\"\n#include \"l9.h\" // again\nint after;");
  const std::string dropped =
      path_source_replace_includes_once("#include \"top.cl\"", dir_, "m.cl");
  EXPECT_NE(dropped.find("\n // again\nint after;"), std::string::npos) << dropped;
  EXPECT_EQ(count(dropped, "int leaf;"), 1u);

  // Pasted at every include: a file without a guard (a template over
  // macros), one whose "#ifndef" only sets a default, and a guarded one
  // whose first include may be skipped by a condition.
  write("walk.h", "/* body */\n#ifdef F\nint F;\n#endif");
  write("default.h", "#ifndef N\n#define N 4\n#endif\nint n;");
  write("g.h", "// guarded\n#ifndef G_H\n#define G_H\nint g;\n#endif");
  const std::string again = path_source_replace_includes_once(
      "#define F a\n#include \"walk.h\"\n#undef F\n#define F b\n#include \"walk.h\"\n"
      "#include \"default.h\"\n#include \"default.h\"\n"
      "#ifdef NEVER\n#include \"g.h\"\n#endif\n#include \"g.h\"\n#include \"g.h\"",
      dir_, "m.cl");
  EXPECT_EQ(count(again, "int F;"), 2u) << again;
  EXPECT_EQ(count(again, "int n;"), 2u) << again;
  // Of three includes of g.h, two are pasted. The copy inside "#ifdef NEVER" may vanish in
  // preprocessing, so it cannot stand in for the first include after the "#endif"; only the last
  // is dropped.
  EXPECT_EQ(count(again, "int g;"), 2u) << again;
}

TEST(PathResources, EnvironmentOverridesEachDirectoryOnItsOwn)
{
  // The variables are read once per process, on the first request.
  setenv("VELTRA_KERNEL_PATH", "/opt/kernels", 1);
  unsetenv("VELTRA_SHADER_PATH");
  setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
  path_init("", "");

  const std::string program_dir = path_dirname(OIIO::Sysutil::this_program_path());
  EXPECT_EQ(path_get("kernel"), "/opt/kernels");
  // With no override and an empty path given to path_init, the directory is looked up beside the
  // running executable.
  EXPECT_EQ(path_get("shader"), path_join(program_dir, "shader"));
  EXPECT_EQ(path_get("lib"), path_join(program_dir, "lib"));
  EXPECT_EQ(path_user_get("cache"), "/tmp/xdg-cache/veltra/cache");

  // A second path_init replaces the earlier directories, yet the kernel override still wins. The
  // explicit user directory takes precedence over XDG_CACHE_HOME and is used without the "veltra"
  // component.
  path_init("/res", "/usr-dir");
  EXPECT_EQ(path_get("kernel"), "/opt/kernels");
  EXPECT_EQ(path_get("shader"), "/res/shader");
  EXPECT_EQ(path_user_get("cache"), "/usr-dir/cache");
}

}  // namespace
}  // namespace vlt
