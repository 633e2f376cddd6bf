// State that the DOS half shares between its files: the break request that
// the interrupt handlers raise, the registry of files to remove on the way
// out, which standard streams were open at start, and what the start-up
// code leaves for the program.
//
// DOS runs one program and no threads. The handlers of int 23h (Ctrl-C),
// int 1Bh (Ctrl-Break) and int 24h (critical errors) live in start.S; the
// break handlers only set tv_break_requested, which the console and the
// keyboard serve at their next call, so no step of the program (a file's
// creation and its registration) is ever cut in two.
#pragma once

#include "platform/platform.h"

#include <cstdint>

extern "C" {
// Set by the break handlers (start.S), read and cleared here.
extern volatile uint8_t tv_break_requested;
// The segment of the program segment prefix, set by the start-up code.
extern uint16_t tv_psp_segment;
// The command tail's words as main's argv (behind an empty program name),
// and their count with it, which the start-up code hands to main.
extern char* tv_argv[];
int tv_split_command_tail();
// The handlers themselves, in the code segment.
void tv_on_break();
void tv_on_critical_error();
// The stack's extent (dos.ld); the start-up code fills it with
// StackPaint, so the untouched part can be measured.
extern uint8_t tv_stack_bottom[];
extern uint8_t tv_stack_top[];
}

namespace dos {

inline constexpr uint8_t StackPaint = 0xA5;

// DOS error codes that the layer tells apart.
inline constexpr uint16_t ErrorInvalidFunction = 1;
inline constexpr uint16_t ErrorFileNotFound = 2;
inline constexpr uint16_t ErrorPathNotFound = 3;
inline constexpr uint16_t ErrorAccessDenied = 5;
inline constexpr uint16_t ErrorInvalidHandle = 6;
inline constexpr uint16_t ErrorWriteProtected = 19;
inline constexpr uint16_t ErrorNoMoreFiles = 18;
inline constexpr uint16_t ErrorFileExists = 80;

inline constexpr uint16_t NoHandle = 0xFFFF;

// Files registered for removal at once: the replacement's temp file and its
// journal.
inline constexpr unsigned RegistrySlots = 2;

struct RegisteredFile {
    bool live = false;
    uint16_t handle = NoHandle;  // while our handle to it is open
    uint16_t held = NoHandle;    // while FileOpenUnheld's handle to it is open
    FileName name;
};

struct ExitState {
    RegisteredFile registry[RegistrySlots];
    bool streamWasOpen[3] = {true, true, true};
};

extern ExitState exitState;

// The registry slot of `name` (compared without regard to case, as DOS
// compares names), or nullptr.
RegisteredFile* FindRegistered(const char* name);

IoResult FromDosError(uint16_t code);

// Closes and removes the registered files and puts back the interrupt
// vectors. Runs on every way out but the fault build's kill.
void Cleanup();

// Makes what DOS has written so far reach the disk where a disk image's
// writer holds it back (platform/dos/files.cpp says why); every call that
// writes ends with it.
void SettleWrites();

// Cuts the open file `handle` to length 0 and commits that, so that the
// delete that follows has no clusters to free (platform/dos/files.cpp says
// why). Failures are ignored: the delete follows either way.
void CutToZero(uint16_t handle);

// Puts back the interrupt vectors that PlatformStart took; every way out.
void RestoreVectors();

// Ends the program through DOS with `code`, after nothing else.
[[noreturn]] void Terminate(uint8_t code);

// Writes "^C" and a line end and ends the program with exit code 255.
[[noreturn]] void ServeBreak();

// Set by DeferBreakToKeyWait: a break is served at the next key wait only.
extern bool breakHeld;

// At a console write a held break waits; a key wait serves it.
inline void ServeBreakIfPending(bool atKeyWait = false) {
    if (tv_break_requested != 0 && (atKeyWait || !breakHeld)) ServeBreak();
}

// Writes bytes to a DOS handle as they stand.
void WriteHandle(uint16_t handle, const char* bytes, unsigned length);

// Device information of a handle (IOCTL 4400h); false when DOS refuses,
// as for a handle that is not open.
bool DeviceInformation(uint16_t handle, uint16_t& info);
inline constexpr uint16_t DeviceBit = 0x80;
inline constexpr uint16_t ConsoleOutputBit = 0x02;

}  // namespace dos
