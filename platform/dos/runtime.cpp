// The few C and C++ library procedures that the DOS program needs: block
// copies and fills, which the compiler also emits on its own for struct
// copies and loops, a few string procedures, and the C++ library's report
// of a failed bounds check. There is no library under the DOS program; the
// block procedures are the 386's string instructions, which move 4 bytes
// per step where they can.
#include "platform/dos/dos_state.h"

#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    void* d = dst;
    size_t words = n >> 2;
    asm volatile("cld\n\trep movsl\n\tmovl %k3, %%ecx\n\trep movsb"
                 : "+D"(d), "+S"(src), "+c"(words)
                 : "r"(n & 3)
                 : "memory");
    return dst;
}

void* memset(void* dst, int value, size_t n) {
    void* d = dst;
    const uint32_t pattern = 0x01010101u * static_cast<uint8_t>(value);
    size_t words = n >> 2;
    asm volatile("cld\n\trep stosl\n\tmovl %k3, %%ecx\n\trep stosb"
                 : "+D"(d), "+c"(words)
                 : "a"(pattern), "r"(n & 3)
                 : "memory");
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    const auto d = reinterpret_cast<uintptr_t>(dst);
    const auto s = reinterpret_cast<uintptr_t>(src);
    if (d - s >= n) return memcpy(dst, src, n);  // no overlap that a forward copy would spoil
    // From the top down: the n % 4 top bytes one at a time, then 4 bytes per
    // step (DOSBox charges a string step the same for 1 byte as for 4). A
    // step down never reads what an earlier one wrote, since dst is above src.
    void* last = static_cast<uint8_t*>(dst) + n - 1;
    const void* from = static_cast<const uint8_t*>(src) + n - 1;
    size_t bytes = n & 3;
    asm volatile("std\n\t"
                 "rep movsb\n\t"
                 "subl $3, %%esi\n\t"  // to the start of the top word left
                 "subl $3, %%edi\n\t"
                 "movl %k3, %%ecx\n\t"
                 "rep movsl\n\t"
                 "cld"
                 : "+D"(last), "+S"(from), "+c"(bytes)
                 : "r"(n >> 2)
                 : "memory");
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    // Four bytes a step up to the first word that differs, then that word
    // or the last few bytes one at a time: the replacement compares whole
    // files with it.
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    size_t words = n >> 2;
    size_t bytes = n & 3;
    if (words != 0) {
        bool differ;
        asm volatile("cld\n\trepe cmpsl" : "+S"(x), "+D"(y), "+c"(words), "=@ccnz"(differ) : : "memory");
        if (differ) {
            x -= 4;
            y -= 4;
            bytes = 4;
        }
    }
    for (size_t i = 0; i < bytes; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p != '\0') ++p;
    return static_cast<size_t>(p - s);
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++) != '\0') {
    }
    return dst;
}

int strcmp(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return static_cast<int>(static_cast<uint8_t>(*a)) - static_cast<int>(static_cast<uint8_t>(*b));
}

}  // extern "C"

// std::string_view::substr and its kind check their arguments and name this
// to report a bad one; the program never passes one, and if it did there
// would be nothing better to do than to end at once, as a crash would, with
// the interrupt vectors given back.
namespace std {
void __throw_out_of_range_fmt(const char*, ...) {
    dos::RestoreVectors();
    dos::Terminate(255);
}
}  // namespace std
