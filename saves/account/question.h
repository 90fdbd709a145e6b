// The yes-or-no question of the commands that change this computer's
// cloud saves: the command prints what will happen and "Continue? [y/N] ",
// then reads one answer line.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "localfs/durable.h"

namespace kiv {

inline constexpr std::string_view kContinuePrompt = "Continue? [y/N] ";
inline constexpr size_t maxAnswerBytes = 4096;  // bytes of one answer line read at most

// "nothing was changed": the answer was not yes.
inline const Error errNothingChanged = newError("nothing was changed");

// Where answers come from: a program-wide slot initialised to a reader of
// standard input that never reads past a line feed; nothing in the program
// reassigns it (tests may).
extern localfs::Reader questionInput;

// Reads one line through questionInput, up to and including a line feed or
// the end of input (at most maxAnswerBytes); true exactly when, with the
// white space around it removed and lower-cased, it is "y" or "yes". A
// read error, an empty answer or a longer line is a refusal.
bool confirmed();

// The "yes" flag that skips the question.
inline void declareYesFlag(FlagSet& fs, bool& yes) { fs.boolVar(&yes, "yes", false, "don't ask for confirmation"); }

}  // namespace kiv
