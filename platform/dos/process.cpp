// Program start and end on DOS: the interrupt vectors that the program
// takes over (Ctrl-C, Ctrl-Break, critical errors) and gives back on every
// way out, the break request, the environment, and the cleanup.
#include "platform/dos/dos_calls.h"
#include "platform/dos/dos_state.h"
#include "platform/os.h"

#include <charconv>
#include <cstring>

extern "C" {
volatile uint8_t tv_break_requested = 0;
uint16_t tv_psp_segment = 0;
}

namespace {

// The command tail in the program segment prefix: its length at 80h, then
// at most 127 bytes, ended by a CR.
constexpr uint16_t PspTailLength = 0x80;
constexpr uint16_t PspTail = 0x81;
constexpr unsigned MaxTail = 127;

// The tail's words, each ended by a 0 byte in place of the blank behind it.
char commandTail[MaxTail + 1];
char noProgramName[1];

}  // namespace

// Every word takes a byte and a blank: at most 64 of them, behind the
// program's name and before the null pointer that ends the list.
char* tv_argv[2 + (MaxTail + 1) / 2];

int tv_split_command_tail() {
    unsigned length = dos::PeekByte(tv_psp_segment, PspTailLength);
    if (length > MaxTail) length = MaxTail;
    int count = 0;
    tv_argv[count++] = noProgramName;
    bool inWord = false;
    for (unsigned i = 0; i < length; ++i) {
        const char c = static_cast<char>(dos::PeekByte(tv_psp_segment, static_cast<uint16_t>(PspTail + i)));
        if (c == '\r') break;
        const bool blank = c == ' ' || c == '\t';
        commandTail[i] = blank ? '\0' : c;
        if (!blank && !inWord) tv_argv[count++] = commandTail + i;
        inWord = !blank;
    }
    tv_argv[count] = nullptr;
    return count;
}

namespace dos {

ExitState exitState;
bool breakHeld = false;

namespace {

// The vectors taken over, with what they held before.
struct Hook {
    uint8_t number;
    void (*handler)();
    Vector saved;
};

Hook hooks[] = {
    {0x1B, tv_on_break, {}},            // Ctrl-Break, from the BIOS keyboard handler
    {0x23, tv_on_break, {}},            // Ctrl-C, from DOS
    {0x24, tv_on_critical_error, {}},   // a disk that is missing or write-protected
};
bool hooked = false;

constexpr uint16_t StandardError = 2;

// The environment block's segment, in the program segment prefix.
constexpr uint16_t PspEnvironment = 0x2C;

#ifdef TV_FAULT_SEAM
constexpr bool FaultBuild = true;
#else
constexpr bool FaultBuild = false;
#endif

// The bytes of the stack that no code has touched since start-up.
unsigned StackUntouched() {
    const uint8_t* p = tv_stack_bottom;
    while (p < tv_stack_top && *p == StackPaint) ++p;
    return static_cast<unsigned>(p - tv_stack_bottom);
}

// The fault build says how deep the stack went, for the tests that size it.
[[maybe_unused]] void ReportStack() {
    char line[64] = "stack high-water ";
    const unsigned size = static_cast<unsigned>(tv_stack_top - tv_stack_bottom);
    char* at = line + std::strlen(line);
    at = std::to_chars(at, line + 30, size - StackUntouched()).ptr;
    std::memcpy(at, " of ", 4);
    at = std::to_chars(at + 4, line + 50, size).ptr;
    std::memcpy(at, " bytes", 6);
    OsWriteDiagnostic(std::string_view(line, static_cast<size_t>(at + 6 - line)));
}

}  // namespace

IoResult FromDosError(uint16_t code) {
    switch (code) {
        case 0: return IoResult::Ok;
        case ErrorFileNotFound:
        case ErrorPathNotFound:
        case ErrorNoMoreFiles: return IoResult::NotFound;
        case ErrorAccessDenied:
        case ErrorWriteProtected:
        case 32:  // sharing violation
        case 33: return IoResult::AccessDenied;  // lock violation
        case ErrorFileExists: return IoResult::AlreadyExists;
        case 39: return IoResult::DiskFull;  // insufficient disk space (DOS 4 and later)
        default: return IoResult::Failed;
    }
}

void WriteHandle(uint16_t handle, const char* bytes, unsigned length) {
    while (length > 0) {
        Regs r;
        r.ax = 0x4000;
        r.bx = handle;
        r.cx = static_cast<uint16_t>(length < 0xFFF0 ? length : 0xFFF0);
        r.dx = Offset(bytes);
        if (Int21(r) || r.ax == 0) return;
        bytes += r.ax;
        length -= r.ax;
    }
}

void RestoreVectors() {
    if (!hooked) return;
    hooked = false;
    for (const Hook& h : hooks) SetVector(h.number, h.saved);
}

void Cleanup() {
    // The newest first: a journal goes after the new file it vouches for.
    for (unsigned i = RegistrySlots; i-- > 0;) {
        RegisteredFile& r = exitState.registry[i];
        if (!r.live) continue;
        // A file is not removed while DOS has it open: closing the handle
        // afterwards would write its directory entry back. So the handle
        // goes first, once the file is cut to nothing through a handle that
        // may write (the hold of a journal only reads).
        if (r.handle == NoHandle) {
            Regs open;
            open.ax = 0x3D02;
            open.dx = Offset(r.name.text);
            if (!Int21(open)) r.handle = open.ax;
        }
        if (r.handle != NoHandle) CutToZero(r.handle);
        for (uint16_t* handle : {&r.handle, &r.held}) {
            if (*handle == NoHandle) continue;
            Regs close;
            close.ax = 0x3E00;
            close.bx = *handle;
            (void)Int21(close);
            *handle = NoHandle;
        }
        Regs remove;
        remove.ax = 0x4100;
        remove.dx = Offset(r.name.text);
        (void)Int21(remove);
        r.live = false;
    }
    SettleWrites();
    RestoreVectors();
}

void Terminate(uint8_t code) {
    for (;;) {
        Regs r;
        r.ax = static_cast<uint16_t>(0x4C00u | code);
        (void)Int21(r);
    }
}

void ServeBreak() {
    tv_break_requested = 0;
    WriteHandle(1, "^C\r\n", 4);
    ExitProgram(255);
}

}  // namespace dos

namespace {

// Handles 0, 1 and 2 are open before anything else is: one that the parent
// closed gets the null device, so that no file of ours takes its number.
// DOS gives a new handle the lowest free number, and the lower ones are
// open by then.
void MakeSureOfStandardStreams() {
    for (uint16_t handle = 0; handle <= 2; ++handle) {
        uint16_t info = 0;
        if (dos::DeviceInformation(handle, info)) continue;
        dos::exitState.streamWasOpen[handle] = false;
        dos::Regs r;
        r.ax = 0x3D02;
        r.dx = dos::Offset("NUL");
        if (dos::Int21(r) || r.ax == handle) continue;
        // Not the number expected: put it there, and let the other go.
        const uint16_t opened = r.ax;
        r = {};
        r.ax = 0x4600;
        r.bx = opened;
        r.cx = handle;
        (void)dos::Int21(r);
        r = {};
        r.ax = 0x3E00;
        r.bx = opened;
        (void)dos::Int21(r);
    }
}

// The critical-error handler answers "fail", which DOS knows from 3.1 on;
// an older one would take the answer for something else. So such a DOS is
// refused before anything is touched.
void RefuseDosBefore31() {
    dos::Regs r;
    r.ax = 0x3000;  // AL major, AH minor; 0 for the major before DOS 2
    (void)dos::Int21(r);
    const auto major = static_cast<uint8_t>(r.ax), minor = static_cast<uint8_t>(r.ax >> 8);
    if (major > 3 || (major == 3 && minor >= 10)) return;
    constexpr char Line[] = "! This program needs DOS 3.1 or later\r\n";
    dos::WriteHandle(1, Line, sizeof Line - 1);
    dos::Terminate(1);
}

}  // namespace

void PlatformStart() {
    RefuseDosBefore31();
    MakeSureOfStandardStreams();
    const uint16_t cs = dos::CodeSegment();
    for (dos::Hook& h : dos::hooks) {
        h.saved = dos::GetVector(h.number);
        dos::SetVector(h.number, {dos::Offset(reinterpret_cast<const void*>(h.handler)), cs});
    }
    dos::hooked = true;
}

bool StandardStreamWasOpen(StandardStream stream) {
    return dos::exitState.streamWasOpen[static_cast<unsigned>(stream)];
}

void ExitProgram(int code) {
    if constexpr (dos::FaultBuild) dos::ReportStack();
    dos::Cleanup();
    dos::Terminate(static_cast<uint8_t>(code));
}

const char* OsGetEnv(const char* variable) {
    // The environment is a run of "NAME=value" strings, each ending in a 0
    // byte, with one more 0 byte after the last, in a segment of its own.
    static char value[128];
    const uint16_t segment = dos::PeekWord(tv_psp_segment, dos::PspEnvironment);
    if (segment == 0) return nullptr;
    const size_t nameLength = std::strlen(variable);
    uint16_t at = 0;
    while (dos::PeekByte(segment, at) != 0) {
        bool match = true;
        for (size_t i = 0; i < nameLength && match; ++i) match = dos::PeekByte(segment, static_cast<uint16_t>(at + i)) == variable[i];
        if (match && dos::PeekByte(segment, static_cast<uint16_t>(at + nameLength)) == '=') {
            uint16_t from = static_cast<uint16_t>(at + nameLength + 1);
            unsigned n = 0;
            for (; n + 1 < sizeof value; ++n) {
                const uint8_t c = dos::PeekByte(segment, static_cast<uint16_t>(from + n));
                if (c == 0) break;
                value[n] = static_cast<char>(c);
            }
            value[n] = '\0';
            return value;
        }
        while (dos::PeekByte(segment, at) != 0) ++at;
        ++at;
        if (at >= 0x7FFF) break;  // a block without its end mark
    }
    return nullptr;
}

void OsWriteDiagnostic(std::string_view line) {
    // Standard error is the screen under DOS, which a script cannot read;
    // TVPATCH_LOG names a file that takes the lines instead.
    uint16_t handle = dos::NoHandle;
    if (const char* log = OsGetEnv("TVPATCH_LOG"); log != nullptr && *log != '\0') {
        dos::Regs r;
        r.ax = 0x3D01;  // open for writing
        r.dx = dos::Offset(log);
        if (dos::Int21(r)) {
            r = {};
            r.ax = 0x3C00;  // create
            r.dx = dos::Offset(log);
            if (dos::Int21(r)) return;
        }
        handle = r.ax;
        r = {};
        r.ax = 0x4202;  // to its end
        r.bx = handle;
        (void)dos::Int21(r);
    }
    const uint16_t to = handle != dos::NoHandle ? handle : dos::StandardError;
    dos::WriteHandle(to, line.data(), static_cast<unsigned>(line.size()));
    dos::WriteHandle(to, "\r\n", 2);
    if (handle != dos::NoHandle) {
        dos::Regs r;
        r.ax = 0x3E00;
        r.bx = handle;
        (void)dos::Int21(r);
    }
}

void ServeBreakRequest() { dos::ServeBreakIfPending(true); }

void DeferBreakToKeyWait() { dos::breakHeld = true; }

// As the Ctrl-Break handler takes one.
void OsRequestBreak() { tv_break_requested = 1; }

void OsKillSelf() {
    // As a crash would: no temp file removed, no file closed by the program.
    // The vectors go back all the same, or the next Ctrl-Break would jump
    // into memory that DOS has given to someone else.
    dos::RestoreVectors();
    dos::Terminate(137);
}
