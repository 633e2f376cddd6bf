// Console text in the forms every OS shares: a message as one whole line
// ending in CR LF, and the progress count as a decimal number followed by a
// CR alone, so the next count overwrites it. The bytes go out through the
// OS half, which serves a pending break first. And a text for standard
// output in the system's own line ends, through the file calls, which tell
// whether it was written.
#include "platform/os.h"

#include <charconv>
#include <cstring>

void ConsoleWrite(std::string_view text) { OsConsoleWrite(text.data(), static_cast<unsigned>(text.size())); }

void ConsoleWriteLine(std::string_view text) {
    // One write per line, so a line never reaches the console in pieces.
    // Every line of the program fits; the buffer stays small because the
    // DOS program's whole stack is 1 KiB and a fatal error writes its line
    // from deep inside the decoder.
    char line[128];
    if (text.size() + 2 > sizeof line) {
        ConsoleWrite(text);
        ConsoleWrite("\r\n");
        return;
    }
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\r';
    line[text.size() + 1] = '\n';
    OsConsoleWrite(line, static_cast<unsigned>(text.size() + 2));
}

void ConsoleWriteCount(uint32_t count) {
    // The counts are what the program writes while it decodes, the time a
    // break request is most likely made.
    OsPollBreakKey();
    char digits[16];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits - 1, count);
    (void)error;
    *end = '\r';
    OsConsoleWrite(digits, static_cast<unsigned>(end + 1 - digits));
}

bool WriteStandardText(ProgramText text) {
    File out;
    if (FileStandard(out, StandardStream::Output) != IoResult::Ok) return false;
    // A piece at a time through the data, its line ends the system's (at
    // most two bytes each); the buffers are small, as the DOS program's
    // stack is.
    constexpr size_t Piece = 48;
    char piece[Piece];
    char lines[Piece * 2];
    for (size_t at = 0; at < text.length; at += Piece) {
        const size_t length = text.length - at < Piece ? text.length - at : Piece;
        OsCopyProgramText(text.bytes + at, piece, length);
        size_t used = 0;
        for (size_t i = 0; i < length; ++i) {
            if (piece[i] != '\n') {
                lines[used++] = piece[i];
                continue;
            }
            for (const char c : OsTextLineEnd) lines[used++] = c;
        }
        if (FileWriteAll(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(lines), used)) != IoResult::Ok)
            return false;
    }
    return true;
}
