// Internal invariants. A broken check prints its condition text and the source
// file's name to standard error and ends the program with status 3; it stays
// on in every build type, unlike assert.
#ifndef MAPTREE_BASE_CHECK_H
#define MAPTREE_BASE_CHECK_H

namespace maptree {

// Exit status of a run that stopped on a broken internal check.
constexpr int kCheckFailedStatus = 3;

// Prints "Broken internal check: <condition> (source <file's base name>)"
// and ends the process with kCheckFailedStatus. Before that it calls
// onBrokenCheck with the same texts.
[[noreturn]] void checkFailed(const char* condition, const char* file);

// Does nothing. A program may define its own (a fuzzing harness throws from
// it, so that a broken check stops one input rather than the process); the
// choice is made when the program is linked, so no state decides it.
void onBrokenCheck(const char* condition, const char* file);

}  // namespace maptree

// MAPTREE_CHECK(condition, "text"): text is the condition as the invariant is
// named in messages, which need not be the C++ spelling of the expression.
#define MAPTREE_CHECK(condition, text)                 \
  do {                                                 \
    if (!(condition)) {                                \
      ::maptree::checkFailed(text, __FILE__);          \
    }                                                  \
  } while (0)

// The same, naming source in place of the file that holds the check.
#define MAPTREE_CHECK_IN(source, condition, text)  \
  do {                                             \
    if (!(condition)) {                            \
      ::maptree::checkFailed(text, source);        \
    }                                              \
  } while (0)

#endif
