// The DOS program's decode, made countable: the engine and the engine
// session, built as the DOS program builds them (the small target, the same
// compiler, flags and C library procedures) but as 32-bit code for Linux
// instead of 16-bit code for DOS, which differ only in size prefixes. It
// runs freestanding like the DOS program, on a packed stream read from a
// file, so that valgrind's callgrind counts the very instructions that
// DOSBox runs for the decode, the same every time, where DOSBox's timing is
// noisy and coarse. The blocks come and go as the DOS program's file calls
// move them (one block copy each way); the CRC-32 that the program's sink
// takes of each block is left out (12 instructions per 4 bytes, whatever
// the decoder does), as valgrind cannot run its code-segment table reads.
// scripts/bench_dos.sh builds and counts it; it is no part of the builds.
//
//   dos_decode_count STREAM    prints the number of bytes decoded; exit 0
//                              when the stream is sound
#include "engine/engine.h"
#include "host/engine_session.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(__i386__) || !TV_SMALL_TARGET
#error "build for 32-bit x86 as the small target (scripts/bench_dos.sh does)"
#endif

namespace {

// The few Linux calls needed, through the 32-bit system-call gate.
int System(int number, uintptr_t a, uintptr_t b, uintptr_t c) {
    int result;
    asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}
[[noreturn]] void Exit(int code) {
    (void)System(1, static_cast<uintptr_t>(code), 0, 0);
    __builtin_unreachable();
}
void Write(const char* text, size_t length) { (void)System(4, 1, reinterpret_cast<uintptr_t>(text), length); }

uint8_t stream[4 << 20];
size_t streamLength = 0;
size_t delivered = 0;
alignas(16) WorkArea area;
uint32_t produced = 0;

void Fill() {
    const size_t n = streamLength - delivered < BlockSize ? streamLength - delivered : BlockSize;
    std::memcpy(area.inBlock, stream + delivered, n);
    delivered += n;
    area.inFill = static_cast<uint16_t>(n);
}

void Drain() {
    // The block goes to the file as the DOS program's write takes it, which
    // DOSBox does outside the emulated machine.
    produced += area.outFill;
}

[[noreturn]] void Stop() { Exit(2); }

void WriteNumber(uint32_t n, const char* after) {
    char digits[12];
    size_t i = sizeof digits;
    do digits[--i] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    Write(digits + i, sizeof digits - i);
    size_t k = 0;
    while (after[k] != '\0') ++k;
    Write(after, k);
}

}  // namespace

extern "C" [[noreturn]] void CountMain(int argc, char** argv) {
    if (argc != 2) Exit(64);
    const int fd = System(5, reinterpret_cast<uintptr_t>(argv[1]), 0, 0);  // open, read only
    if (fd < 0) Exit(66);
    for (int n; (n = System(3, static_cast<uintptr_t>(fd), reinterpret_cast<uintptr_t>(stream + streamLength),
                            sizeof stream - streamLength)) > 0;)
        streamLength += static_cast<size_t>(n);
    area.inFill = 0;
    area.outCapacity = BlockSize;
    EngineSession session;
    session.area = &area;
    session.host = {Fill, Drain, Stop, nullptr};
    RunSession(session, ExpandStream);
    WriteNumber(produced, " bytes\n");
    Exit(SessionVerdict(session, streamLength).Sound() ? 0 : 1);
}

// The entry: argc and argv from the stack into the registers that the
// small target's calling convention (-mregparm=3) passes them in.
asm(".globl _start\n"
    "_start:\n\t"
    "movl (%esp), %eax\n\t"
    "leal 4(%esp), %edx\n\t"
    "andl $-16, %esp\n\t"
    "call CountMain\n");
