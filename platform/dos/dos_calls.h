// The DOS half's way into DOS (int 21h), the BIOS and memory outside the
// program's data segment, as small inline procedures.
//
// The program runs in real mode with DS = ES = SS, the one data segment, so
// a data pointer's value is its offset there, and with CS, the code
// segment, apart. The compiler makes 16-bit code that computes in 32-bit
// registers; DOS looks only at their low halves.
#pragma once

#include <cstdint>

namespace dos {

// The registers a DOS call takes and gives.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
};

// Calls int 21h; the registers come back as DOS leaves them. True when DOS
// reports an error (carry set), whose code is then in ax.
inline bool Int21(Regs& r) {
    uint32_t a = r.ax, b = r.bx, c = r.cx, d = r.dx, si = r.si, di = r.di;
    bool carry;
    asm volatile("int $0x21" : "+a"(a), "+b"(b), "+c"(c), "+d"(d), "+S"(si), "+D"(di), "=@ccc"(carry) : : "memory");
    r = {static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c),
         static_cast<uint16_t>(d), static_cast<uint16_t>(si), static_cast<uint16_t>(di)};
    return carry;
}

// The offset of an object of the data segment, as DOS takes it in DX or DI.
inline uint16_t Offset(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

inline uint16_t CodeSegment() {
    uint16_t cs;
    asm volatile("movw %%cs, %0" : "=r"(cs));
    return cs;
}

inline uint8_t PeekByte(uint16_t segment, uint16_t offset) {
    uint32_t value;
    asm volatile("movw %w1, %%fs\n\tmovzbl %%fs:(%k2), %0"
                 : "=r"(value)
                 : "r"(uint32_t{segment}), "r"(uint32_t{offset})
                 : "memory");
    return static_cast<uint8_t>(value);
}

inline uint16_t PeekWord(uint16_t segment, uint16_t offset) {
    uint32_t value;
    asm volatile("movw %w1, %%fs\n\tmovzwl %%fs:(%k2), %0"
                 : "=r"(value)
                 : "r"(uint32_t{segment}), "r"(uint32_t{offset})
                 : "memory");
    return static_cast<uint16_t>(value);
}

// An interrupt vector, segment and offset.
struct Vector {
    uint16_t offset = 0;
    uint16_t segment = 0;
};

inline Vector GetVector(uint8_t number) {
    uint32_t bx, es;
    // DOS answers in ES:BX; ES is put back, the compiled code relies on it.
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %w1\n\tpopw %%es"
                 : "=b"(bx), "=r"(es)
                 : "a"(0x3500u | number)
                 : "memory");
    return {static_cast<uint16_t>(bx), static_cast<uint16_t>(es)};
}

inline void SetVector(uint8_t number, Vector v) {
    // DOS takes the handler in DS:DX; DS is put back at once.
    asm volatile("pushw %%ds\n\tmovw %w2, %%ds\n\tint $0x21\n\tpopw %%ds"
                 :
                 : "a"(0x2500u | number), "d"(uint32_t{v.offset}), "r"(uint32_t{v.segment})
                 : "memory");
}

// BIOS video: the current mode's columns and active page.
struct VideoState {
    uint8_t columns;
    uint8_t page;
};

inline VideoState GetVideoState() {
    uint32_t a = 0x0F00, b = 0;
    asm volatile("int $0x10" : "+a"(a), "+b"(b) : : "memory", "cc");
    return {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(b >> 8)};
}

// Blanks the window from (0, 0) to (lastRow, lastColumn) with attribute
// `attribute` and puts the cursor of `page` at the top left.
inline void ClearAndHome(uint8_t lastRow, uint8_t lastColumn, uint8_t attribute, uint8_t page) {
    uint32_t a = 0x0600, b = uint32_t{attribute} << 8, c = 0, d = uint32_t{lastRow} << 8 | lastColumn;
    asm volatile("int $0x10" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory", "cc");
    a = 0x0200;
    b = uint32_t{page} << 8;
    d = 0;
    asm volatile("int $0x10" : "+a"(a), "+b"(b), "+d"(d) : : "memory", "cc");
}

}  // namespace dos
