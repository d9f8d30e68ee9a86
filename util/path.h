#ifndef UTIL_PATH_H
#define UTIL_PATH_H

// Path helpers of the renderer. Paths are UTF-8 with '/' separators; file
// operations report failure by their result and never log.

#include <cstdint>
#include <cstdio>
#include <string>

#include "util/vector.h"

namespace vlt {

// Empty directories default on first use: resources next to the program,
// the user directory under the per-user cache directory.
void path_init(const std::string &path = "", const std::string &user_path = "");
// Resource directory; "shader" and "kernel" honour VELTRA_SHADER_PATH and
// VELTRA_KERNEL_PATH.
std::string path_get(const std::string &sub = "");
std::string path_user_get(const std::string &sub = "");

std::string path_filename(const std::string &path);
std::string path_dirname(const std::string &path);
std::string path_join(const std::string &dir, const std::string &file);

bool path_exists(const std::string &path);
bool path_is_directory(const std::string &path);
// size_t(-1) when the file cannot be examined.
size_t path_file_size(const std::string &path);

FILE *path_fopen(const std::string &path, const std::string &mode);

// Creates every missing directory of path_dirname(filepath).
bool path_create_directories(const std::string &filepath);

// Creates a new, empty temporary file next to target for writing it whole
// before a rename: named ".<target name>.<random>.tmp" (no output glob
// matches it, no other run collides with it), created exclusively and never
// through a symbolic link, with the permissions of a regular file already at
// target. Returns its descriptor (the caller closes it) or -1.
int path_create_temporary(const std::string &target, std::string *temporary);
// The same, named ".<target name>.<tag>-<random>.tmp", so that the files of
// one tag can be found again.
int path_create_temporary(const std::string &target, const std::string &tag,
                          std::string *temporary);

bool path_write_binary(const std::string &path, const vector<uint8_t> &binary);
bool path_write_binary(const std::string &path, const vector<char> &binary);
bool path_write_text(const std::string &path, const std::string &text);
// False for a missing, unreadable or empty file; the bytes are then empty.
bool path_read_binary(const std::string &path, vector<uint8_t> &binary);
bool path_read_binary(const std::string &path, vector<char> &binary);
bool path_read_text(const std::string &path, std::string &text);

// MD5 of every file's path and contents below a directory, in sorted order.
std::string path_files_md5_hash(const std::string &dir);

// Inlines #include "file" lines found relative to the including file or to
// path, with #line directives so compiler messages name the right files.
std::string path_source_replace_includes(const std::string &source,
                                         const std::string &path,
                                         const std::string &source_filename = "");
// The same, pasting a file with an include guard only where it is first
// included (a later copy would compile to nothing): the same program,
// without the copies that double with each level of a deep include tree.
// Files without a guard are pasted at every include.
std::string path_source_replace_includes_once(const std::string &source,
                                              const std::string &path,
                                              const std::string &source_filename = "");

}  // namespace vlt

#endif
