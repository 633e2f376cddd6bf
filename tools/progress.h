// tvpack's progress line. While standard error is a terminal, a command that
// works through a large input shows one line there: what it is doing, the
// bytes done of the total (with the percent, when the total is known) and
// the rate, redrawn in place a few times a second, and at the end drawn once
// more at the total and ended, so that it stays. Where standard error is no
// terminal (a pipe, a file, a log) nothing is shown.
//
// One line at a time, on the thread that runs the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Begins a line: `doing` says what is done to what ("compressing 'in'"),
// `total` the bytes there are, when known. Drawn at once, at 0.
void StartProgress(const std::string& doing, std::optional<uint64_t> total);

// The bytes done so far, absolutely or as more; redrawn when the last
// drawing is old enough. A count never goes back.
void ProgressTo(uint64_t done);
void ProgressBy(uint64_t more);

// The work is done: the line is drawn at the count reached (the total) and
// ended.
void FinishProgress();

// Removes a line that is shown and not finished, so that a message can take
// its place; nothing when none is.
void ClearProgress();
