/*
 * Finds the resource and user directories, reads and writes whole files, hashes directory trees
 * and pastes quoted includes into source text. The two root directories are shared state under one
 * mutex, set by path_init or filled in on first request. Both byte types share the same read and
 * write templates, and writing creates parent directories first. Hashing and include expansion
 * recurse, each carrying a stack of what is currently open to stop at cycles.
 */
#include "util/path.h"

#include <OpenImageIO/sysutil.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <mutex>
#include <random>
#include <utility>

#include "util/md5.h"
#include "util/string.h"

namespace vlt {

namespace {

// Guards the two roots below. An empty root means not set, so path_init with an empty string
// brings back the default on the next request.
std::mutex g_path_mutex;
std::string g_cached_path;
std::string g_cached_user_path;

// The flags tell a variable that is set but empty from one that is unset: in the first case
// path_get returns the empty string and does not fall back.
struct EnvPaths {
  bool has_shader = false;
  bool has_kernel = false;
  std::string shader;
  std::string kernel;
};

const EnvPaths &env_paths()
{
  // Read once, on the first resource request, and kept for the process.
  static const EnvPaths paths = [] {
    EnvPaths p;
    if (const char *s = getenv("VELTRA_SHADER_PATH")) {
      p.has_shader = true;
      p.shader = s;
    }
    if (const char *k = getenv("VELTRA_KERNEL_PATH")) {
      p.has_kernel = true;
      p.kernel = k;
    }
    return p;
  }();
  return paths;
}

std::string program_dir()
{
  return path_dirname(OIIO::Sysutil::this_program_path());
}

std::string default_user_dir()
{
  const char *xdg = getenv("XDG_CACHE_HOME");
  // The XDG base directory specification asks for relative values to be ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    return path_join(xdg, "veltra");
  }
  const char *home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return path_join(path_join(home, ".cache"), "veltra");
  }
  return program_dir();
}

// The form handed to stat: a trailing separator is dropped, so "dir/" and
// "file/" are tested as "dir" and "file"; the root stays "/".
std::string path_stat_form(const std::string &path)
{
  std::string p = path;
  // Only one separator goes, and the size test keeps the root from becoming an empty path.
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  return p;
}

bool path_stat(const std::string &path, struct stat *st)
{
  return stat(path_stat_form(path).c_str(), st) == 0;
}

template<typename Byte> bool write_bytes(const std::string &path, const Byte *data, size_t size)
{
  path_create_directories(path);
  FILE *f = path_fopen(path, "wb");
  if (f == nullptr) {
    return false;
  }
  // Collects the outcome of both write and close. The close below stands left of the && so that it
  // runs even after a short write; otherwise the handle would leak.
  bool ok = true;
  if (size > 0) {
    ok = fwrite(data, 1, size, f) == size;
  }
  // A full disk often shows only when buffered bytes are flushed.
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    // Leave no truncated file behind, but never remove a device such as a
    // full disk's stand-in.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      unlink(path.c_str());
    }
  }
  return ok;
}

template<typename Bytes> bool read_bytes(const std::string &path, Bytes &binary)
{
  FILE *f = path_fopen(path, "rb");
  if (f == nullptr) {
    binary.clear();
    return false;
  }
  struct stat st;
  // An empty file counts as a failure, as does one that reports size 0, such as many under /proc.
  if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
    fclose(f);
    binary.clear();
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  try {
    binary.resize(size);
  }
  catch (const std::bad_alloc &) {
    fclose(f);
    binary.clear();
    return false;
  }
  // A file that shrank since fstat reads short and fails; one that grew is read up to its earlier
  // size.
  const size_t got = fread(binary.data(), 1, size, f);
  fclose(f);
  if (got != size) {
    binary.clear();
    return false;
  }
  return true;
}

// Feeds each file's path and then its contents, so a rename changes the digest just as an edit
// does. The paths begin with dir as given, so the same tree reached by another spelling has
// another digest. A directory that cannot be opened adds nothing.
void hash_directory(MD5Hash &hash,
                    const std::string &dir,
                    vector<std::pair<dev_t, ino_t>> &open_dirs)
{
  struct stat st;
  if (!path_stat(dir, &st) || !S_ISDIR(st.st_mode)) {
    return;
  }
  // A symbolic link back up the tree would recurse forever.
  const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  // The stack holds only the directories on the current branch. A link to an ancestor is skipped,
  // while a directory reached through two sibling links is hashed twice, under both paths.
  if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
    return;
  }

  DIR *d = opendir(path_stat_form(dir).c_str());
  if (d == nullptr) {
    return;
  }
  vector<std::string> names;
  while (const struct dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  // Closed before the recursion, so only one directory handle is open however deep the tree is.
  closedir(d);
  // Sorted, so the digest does not depend on the file system's listing order.
  std::sort(names.begin(), names.end());

  open_dirs.push_back(id);
  for (const std::string &name : names) {
    const std::string subpath = path_join(dir, name);
    struct stat sub;
    const bool have_stat = path_stat(subpath, &sub);
    if (have_stat && S_ISDIR(sub.st_mode)) {
      hash_directory(hash, subpath, open_dirs);
    }
    else if (have_stat && !S_ISREG(sub.st_mode)) {
      // Pipes, sockets and devices are not sources; opening a pipe would block.
      continue;
    }
    else {
      // A name whose stat fails, such as a dangling link, comes here too: its path still counts,
      // without contents.
      hash.append(subpath);
      hash.append_file(subpath);
    }
  }
  open_dirs.pop_back();
}

std::string line_directive(const std::string &path, int line)
{
  std::string escaped;
  for (const char c : path) {
    if (c == '\\' || c == '"' || c == '\'' || c == '?') {
      escaped += '\\';
    }
    escaped += c;
  }
  return string_printf("#line %d \"%s\"", line, escaped.c_str());
}

// Resolves links and dot segments so that one file reached by two spellings has one id. A path
// that cannot be resolved serves as its own id.
std::string canonical_path(const std::string &path)
{
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) {
    return buf;
  }
  return path;
}

// Deep enough for any real include tree; the chain check catches cycles
// long before, this only bounds pathological cases.
const int kMaxIncludeDepth = 64;

// Whether the text opens, after comments and blank lines, with
// "#ifndef NAME" and "#define NAME": a file that a second inclusion leaves
// out. Files meant to be included again (templates over macros) have none.
bool has_include_guard(const std::string &text)
{
  size_t at = 0;
  auto skip_space_and_comments = [&]() {
    while (at < text.size()) {
      if (std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
      }
      else if (text.compare(at, 2, "//") == 0) {
        at = text.find('\n', at);
        if (at == std::string::npos) at = text.size();
      }
      else if (text.compare(at, 2, "/*") == 0) {
        at = text.find("*/", at + 2);
        at = at == std::string::npos ? text.size() : at + 2;
      }
      else {
        break;
      }
    }
  };
  auto directive = [&](const char *name, std::string *word) {
    skip_space_and_comments();
    if (at >= text.size() || text[at] != '#') return false;
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const size_t length = std::strlen(name);
    if (text.compare(at, length, name) != 0) return false;
    at += length;
    const size_t start = at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at == start) return false;
    const size_t word_start = at;
    while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')) {
      ++at;
    }
    *word = text.substr(word_start, at - word_start);
    return !word->empty();
  };
  std::string guard, defined;
  // The order matters, as both calls advance the same cursor: the second looks for its directive
  // where the first stopped. An #ifndef A followed by #define B is no guard.
  if (!directive("ifndef", &guard) || !directive("define", &defined) || guard != defined) {
    return false;
  }
  // "#define NAME 1" after "#ifndef NAME" is a default, not a guard.
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at == text.size() || text[at] == '\n' || text.compare(at, 2, "//") == 0 ||
         text.compare(at, 2, "/*") == 0;
}

// Replaces each quoted include that it can read by the file's text, framed by #line directives so
// that compiler messages name the right file and line. With pasted null, a file is pasted again at
// each include and only cycles are cut. Otherwise pasted collects the files whose guard makes a
// second copy pointless.
std::string replace_includes(const std::string &source,
                             const std::string &path,
                             const std::string &source_filename,
                             vector<std::string> &include_chain,
                             std::set<std::string> *pasted,
                             bool unconditional)
{
  std::string result;
  vector<std::string> lines;
  // Empty lines must survive the split, because the #line numbers below are computed from the
  // index.
  string_split(lines, source, "\n", false);
  // Conditional depth of the lines, not counting the file's own guard: only
  // an include outside every condition is sure to define a guard.
  int depth = (pasted != nullptr && has_include_guard(source)) ? -1 : 0;

  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line[0] == '#') {
      std::string token = string_strip(line.substr(1));
      // The prefix also matches ifdef and ifndef. A guarded file starts at depth -1 and its own
      // #ifndef brings it to 0, so an include directly inside the guard counts as unconditional,
      // while one inside a further #if sees depth 1.
      if (string_startswith(token, "if")) {
        ++depth;
      }
      else if (string_startswith(token, "endif")) {
        --depth;
      }
      if (string_startswith(token, "include")) {
        token = string_strip(token.substr(7));
        if (!token.empty() && token[0] == '"') {
          const size_t n_start = 1;
          const size_t n_end = token.find('"', n_start);
          const std::string filename = token.substr(n_start, n_end - n_start);
          // Without a closing quote the whole token stays behind the text.
          const std::string rest = (n_end == std::string::npos) ? token : token.substr(n_end + 1);
          const std::string filepath = path_join(path, filename);
          const std::string id = canonical_path(filepath);
          std::string text;
          if (pasted != nullptr && pasted->count(id) != 0) {
            // Pasted before: its guard drops it, so only the text
            // after the name stays; the line count is unchanged.
            result += rest;
            result += "\n";
            continue;
          }
          // An include that is cyclic, too deep or unreadable stays in the output as written. This
          // covers empty files too, since path_read_text fails on them. The chain and depth tests
          // come first, so a refused file is not read.
          const bool in_chain = std::find(include_chain.begin(), include_chain.end(), id) !=
                                include_chain.end();
          if (!in_chain && static_cast<int>(include_chain.size()) < kMaxIncludeDepth &&
              path_read_text(filepath, text))
          {
            include_chain.push_back(id);
            // The including text and this line must both be free of conditions. Otherwise the
            // guard might end up undefined, and dropping a later include would lose the file's
            // contents.
            const bool pasted_unconditionally = unconditional && depth == 0;
            if (pasted != nullptr && pasted_unconditionally && has_include_guard(text)) {
              // Inserted before the recursion, so an include of the file from within its own text
              // is dropped as well.
              pasted->insert(id);
            }
            // Includes are looked up next to the included file first, then
            // next to the including one. The first pass names the included
            // file by its own directory, so its directives name filepath.
            text = replace_includes(text, path_dirname(filepath), path_filename(filepath),
                                    include_chain, pasted, pasted_unconditionally);
            text = replace_includes(
                text, path, filename, include_chain, pasted, pasted_unconditionally);
            include_chain.pop_back();
            line = line_directive(filepath, 1) + "\n" + text + "\n" + rest;
            // Text after the include would otherwise swallow the directive.
            if (!rest.empty()) {
              line += "\n";
            }
            line += line_directive(path_join(path, source_filename), static_cast<int>(i) + 2);
          }
        }
      }
    }
    result += line;
    result += "\n";
  }
  return result;
}

}  // namespace

void path_init(const std::string &path, const std::string &user_path)
{
  std::lock_guard<std::mutex> lock(g_path_mutex);
  g_cached_path = path;
  g_cached_user_path = user_path;
}

std::string path_get(const std::string &sub)
{
  const EnvPaths &env = env_paths();
  // The override needs an exact match: "kernel/a" is joined to the root even when the kernel
  // variable is set.
  if (sub == "shader" && env.has_shader) {
    return env.shader;
  }
  if (sub == "kernel" && env.has_kernel) {
    return env.kernel;
  }

  std::lock_guard<std::mutex> lock(g_path_mutex);
  if (g_cached_path.empty()) {
    g_cached_path = program_dir();
  }
  return path_join(g_cached_path, sub);
}

std::string path_user_get(const std::string &sub)
{
  std::lock_guard<std::mutex> lock(g_path_mutex);
  if (g_cached_user_path.empty()) {
    g_cached_user_path = default_user_dir();
  }
  return path_join(g_cached_user_path, sub);
}

// For example "a/b.h" gives "b.h" and "a/" gives ".". An empty path has no slash and comes back
// unchanged before size() - 1 could wrap.
std::string path_filename(const std::string &path)
{
  const size_t index = path.rfind('/');
  if (index == std::string::npos) {
    return path;
  }
  if (index == path.size() - 1) {
    // The root keeps its separator; any other directory path names ".".
    return path.find_first_not_of('/') == std::string::npos ? std::string("/") : std::string(".");
  }
  return path.substr(index + 1);
}

std::string path_dirname(const std::string &path)
{
  const size_t index = path.rfind('/');
  if (index == std::string::npos) {
    return "";
  }
  if (index == 0) {
    // "/file" lives in the root, not in "".
    return "/";
  }
  return path.substr(0, index);
}

// A slash is added only when neither side brings one, and an absolute file does not replace dir:
// "a" and "/b" give "a/b". The empty tests must precede back() and front().
std::string path_join(const std::string &dir, const std::string &file)
{
  if (dir.empty()) {
    return file;
  }
  if (file.empty()) {
    return dir;
  }
  if (dir.back() != '/' && file.front() != '/') {
    return dir + "/" + file;
  }
  return dir + file;
}

bool path_exists(const std::string &path)
{
  struct stat st;
  return path_stat(path, &st) && st.st_mode != 0;
}

bool path_is_directory(const std::string &path)
{
  struct stat st;
  return path_stat(path, &st) && S_ISDIR(st.st_mode);
}

// Failure gives the largest size_t, to be tested before any arithmetic; an empty file gives 0.
size_t path_file_size(const std::string &path)
{
  struct stat st;
  if (!path_stat(path, &st)) {
    return static_cast<size_t>(-1);
  }
  return static_cast<size_t>(st.st_size);
}

FILE *path_fopen(const std::string &path, const std::string &mode)
{
  return fopen(path.c_str(), mode.c_str());
}

// Makes missing parents first: for "a/b/c" it recurses to "a", whose parent is empty, then creates
// "a", "a/b" and "a/b/c" on the way back.
static bool create_directory(const std::string &dir)
{
  if (path_is_directory(dir)) {
    return true;
  }
  if (path_exists(dir)) {
    return false;
  }
  const std::string parent = path_dirname(dir);
  // The root is its own parent, so without the comparison with dir the recursion would not end
  // there.
  if (!parent.empty() && parent != dir && !create_directory(parent)) {
    return false;
  }
  if (mkdir(dir.c_str(), 0777) == 0) {
    return true;
  }
  // Another process may have made it in between.
  return errno == EEXIST && path_is_directory(dir);
}

bool path_create_directories(const std::string &filepath)
{
  const std::string dir = path_dirname(filepath);
  if (dir.empty()) {
    return true;
  }
  return create_directory(dir);
}

int path_create_temporary(const std::string &target, std::string *temporary)
{
  return path_create_temporary(target, "", temporary);
}

// Returns an open descriptor for a new file beside target, or -1; closing it and renaming or
// removing the file is up to the caller. Being in the same directory lets a rename onto target
// stay within one file system. O_EXCL, not the random letters, guarantees that the file is new.
int path_create_temporary(const std::string &target, const std::string &tag,
                          std::string *temporary)
{
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex mutex;
  static std::mt19937_64 random = [] {
    std::random_device device;
    return std::mt19937_64((uint64_t(device()) << 32) ^ device() ^ uint64_t(getpid()));
  }();
  const std::string name = path_filename(target);
  if (name.empty()) {
    return -1;
  }
  const std::string dir = path_dirname(target);
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string letters(10, 'x');
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (char &c : letters) {
        // sizeof counts the terminating zero, so 62 characters are left to choose from.
        c = kLetters[random() % (sizeof(kLetters) - 1)];
      }
    }
    // Target "d/k.bin" with tag "t" gives "d/.k.bin.t-", ten random characters and ".tmp".
    const std::string prefix = tag.empty() ? "." + name + "." : "." + name + "." + tag + "-";
    const std::string candidate = path_join(dir, prefix + letters + ".tmp");
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return -1;
    }
    struct stat previous;
    // Takes over the permissions of an existing target, so that replacing it keeps them. fchmod
    // ignores the umask, which the mode given to open does not.
    if (stat(target.c_str(), &previous) == 0 && S_ISREG(previous.st_mode)) {
      fchmod(fd, previous.st_mode & 07777);
    }
    *temporary = candidate;
    return fd;
  }
  return -1;
}

bool path_write_binary(const std::string &path, const vector<uint8_t> &binary)
{
  return write_bytes(path, binary.data(), binary.size());
}

bool path_write_binary(const std::string &path, const vector<char> &binary)
{
  return write_bytes(path, binary.data(), binary.size());
}

bool path_write_text(const std::string &path, const std::string &text)
{
  return write_bytes(path, text.data(), text.size());
}

bool path_read_binary(const std::string &path, vector<uint8_t> &binary)
{
  return read_bytes(path, binary);
}

bool path_read_binary(const std::string &path, vector<char> &binary)
{
  return read_bytes(path, binary);
}

// On failure text keeps its old contents, unlike the binary readers, which clear their output.
bool path_read_text(const std::string &path, std::string &text)
{
  vector<char> bytes;
  if (!path_exists(path) || !path_read_binary(path, bytes)) {
    return false;
  }
  text.assign(bytes.begin(), bytes.end());
  return true;
}

// A missing directory is no error: it gives the digest of no input.
std::string path_files_md5_hash(const std::string &dir)
{
  MD5Hash hash;
  vector<std::pair<dev_t, ino_t>> open_dirs;
  hash_directory(hash, dir, open_dirs);
  return hash.get_hex();
}

std::string path_source_replace_includes(const std::string &source,
                                         const std::string &path,
                                         const std::string &source_filename)
{
  vector<std::string> include_chain;
  if (!source_filename.empty()) {
    // With the source itself on the chain, a file that includes it back does not paste it again.
    include_chain.push_back(canonical_path(path_join(path, source_filename)));
  }
  return replace_includes(source, path, source_filename, include_chain, nullptr, false);
}

std::string path_source_replace_includes_once(const std::string &source,
                                              const std::string &path,
                                              const std::string &source_filename)
{
  vector<std::string> include_chain;
  if (!source_filename.empty()) {
    include_chain.push_back(canonical_path(path_join(path, source_filename)));
  }
  std::set<std::string> pasted;
  // The set lives for one call, so each source is expanded on its own. The top text counts as
  // unconditional because no other file encloses it.
  return replace_includes(source, path, source_filename, include_chain, &pasted, true);
}

}  // namespace vlt
