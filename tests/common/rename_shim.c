/* Preloaded into the program by the tests that slow or fail its renames:
 * "LUMO_TEST_RENAME_DELAY_MS" milliseconds before each rename, and EPERM
 * (as for an immutable file) for a rename from or onto a path ending in
 * "LUMO_TEST_FAIL_RENAMES_OF". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int ends_with(const char *path, const char *suffix) {
  const size_t n = strlen(path), m = strlen(suffix);
  return m > 0 && n >= m && strcmp(path + n - m, suffix) == 0;
}

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *) = NULL;
  if (real == NULL) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  const char *delay = getenv("LUMO_TEST_RENAME_DELAY_MS");
  const long ms = delay != NULL ? atol(delay) : 0;
  if (ms > 0) {
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  const char *fail = getenv("LUMO_TEST_FAIL_RENAMES_OF");
  if (fail != NULL && (ends_with(from, fail) || ends_with(to, fail))) {
    errno = EPERM;
    return -1;
  }
  return real(from, to);
}
