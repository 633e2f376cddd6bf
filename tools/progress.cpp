// tvpack's progress line: see progress.h.
#include "tools/progress.h"

#include "tools/os_helpers.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
// A few redraws a second: often enough to look alive, rarely enough to cost
// nothing and not to flicker.
constexpr auto RedrawInterval = std::chrono::milliseconds(200);
// Where the terminal does not tell its width.
constexpr unsigned DefaultColumns = 80;

struct Line {
    bool shown = false;  // drawn and not yet finished or cleared
    std::string doing;
    std::optional<uint64_t> total;
    uint64_t done = 0;
    Clock::time_point started;
    Clock::time_point drawn;
    size_t width = 0;  // of the last drawing, to blank what a shorter one leaves
};

Line line;

std::string Counts(uint64_t done, std::optional<uint64_t> total, Clock::duration elapsed) {
    char text[96];
    int n = 0;
    if (total && *total != 0)
        n = std::snprintf(text, sizeof text, "%" PRIu64 " of %" PRIu64 " bytes (%" PRIu64 "%%)", done, *total,
                          std::min<uint64_t>(done, *total) * 100 / *total);
    else
        n = std::snprintf(text, sizeof text, "%" PRIu64 " bytes", done);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (done != 0 && seconds > 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %.1f MB/s", static_cast<double>(done) / seconds / 1e6);
    return text;
}

// `doing` cut to `room` bytes at a character's boundary, its end shown by
// "...", so that the line never wraps (a wrapped line is not redrawn in
// place).
std::string Fitted(const std::string& doing, size_t room) {
    if (doing.size() <= room) return doing;
    if (room <= 3) return std::string(room, '.');
    size_t cut = room - 3;
    while (cut > 0 && (static_cast<unsigned char>(doing[cut]) & 0xC0) == 0x80) --cut;
    return doing.substr(0, cut) + "...";
}

void Draw(Clock::time_point now) {
    const std::string counts = Counts(line.done, line.total, now - line.started);
    const unsigned columns = TerminalColumns(stderr);
    // The last column stays free: writing into it moves some terminals to
    // the next line.
    const size_t room = (columns == 0 ? DefaultColumns : columns) - 1;
    const size_t fixed = counts.size() + 2;
    std::string text = Fitted(line.doing, room > fixed ? room - fixed : 0) + ": " + counts;
    if (text.size() > room) text.resize(room);
    const size_t width = text.size();
    if (width < line.width) text.append(line.width - width, ' ');
    std::fputc('\r', stderr);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    line.width = width;
    line.drawn = now;
}

}  // namespace

void StartProgress(const std::string& doing, std::optional<uint64_t> total) {
    ClearProgress();
    line = Line{};
    if (!IsTerminal(stderr)) return;
    line.shown = true;
    line.doing = doing;
    line.total = total;
    line.started = Clock::now();
    Draw(line.started);
}

void ProgressTo(uint64_t done) {
    if (!line.shown || done <= line.done) return;
    line.done = done;
    const Clock::time_point now = Clock::now();
    if (now - line.drawn >= RedrawInterval) Draw(now);
}

void ProgressBy(uint64_t more) { ProgressTo(line.done + more); }

void FinishProgress() {
    if (!line.shown) return;
    Draw(Clock::now());
    std::fputc('\n', stderr);
    std::fflush(stderr);
    line.shown = false;
}

void ClearProgress() {
    if (!line.shown) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(line.width), "");
    std::fflush(stderr);
    line.shown = false;
}
