#ifndef TESTS_COMMON_SANITIZER_H
#define TESTS_COMMON_SANITIZER_H

// The sanitizer builds run the same code paths at smaller counts (samples,
// rays, repetitions): they look for memory, undefined-behaviour and thread
// faults, which need the paths taken, not the statistics that the release
// suite's full counts give. Each use keeps the release count as it was.

namespace lumo_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// full in the release build, reduced under a sanitizer.
constexpr int SanitizerReduced(int full, int reduced) { return kUnderSanitizer ? reduced : full; }

}  // namespace lumo_test

#endif  // TESTS_COMMON_SANITIZER_H
