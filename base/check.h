// Internal invariants. A broken check prints its condition text and the source
// file's name to standard error and ends the program with status 3; it stays
// on in every build type, unlike assert.
#ifndef MAPTREE_BASE_CHECK_H
#define MAPTREE_BASE_CHECK_H

namespace maptree {

// Exit status of a run that stopped on a broken internal check.
constexpr int kCheckFailedStatus = 3;

// Called when a check fails. The default handler prints and exits; a fuzzing
// harness may install one that unwinds instead (it must not return).
using CheckHandler = void (*)(const char* condition, const char* file);
void setCheckHandler(CheckHandler handler);

[[noreturn]] void checkFailed(const char* condition, const char* file);

}  // namespace maptree

// MAPTREE_CHECK(condition, "text"): text is the condition as the invariant is
// named in messages, which need not be the C++ spelling of the expression.
#define MAPTREE_CHECK(condition, text)                 \
  do {                                                 \
    if (!(condition)) {                                \
      ::maptree::checkFailed(text, __FILE__);          \
    }                                                  \
  } while (0)

#endif
