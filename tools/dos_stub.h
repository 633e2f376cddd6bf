// The DOS program that `tvpack build` puts in front of a payload when no stub
// is given. Run on its own it prints one line and ends with exit code 1; its
// real job is to be a well-formed MZ image whose header tells where the
// payload begins.
//
// Layout: a 32-byte MZ header (2 paragraphs), then the load module, which
// DOS loads at CS:0000 with DS = CS set by the code itself:
//
//   0000  0E          push cs
//   0001  1F          pop  ds           ; the message lies in this segment
//   0002  BA 0E 00    mov  dx, 000Eh    ; DS:DX = the message
//   0005  B4 09       mov  ah, 09h      ; DOS: write a '$'-terminated string
//   0007  CD 21       int  21h
//   0009  B8 01 4C    mov  ax, 4C01h    ; DOS: end the program, exit code 1
//   000C  CD 21       int  21h
//   000E  the message, ending in CR LF '$'
//
// The stack is SS:SP = 0000:0100, in the 256 bytes of extra memory that the
// header asks for behind the 77-byte module, clear of the code and message.
#pragma once

#include "engine/payload.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace dos_stub_detail {

inline constexpr std::string_view Message = "This patch runs in the game directory: start tvpatch there.\r\n$";
inline constexpr unsigned HeaderParagraphs = 2;
inline constexpr unsigned HeaderSize = HeaderParagraphs * 16;
inline constexpr unsigned MessageOffset = 0x000E;  // within the module, as loaded into DX

inline constexpr std::array<uint8_t, MessageOffset> Code = {
    0x0E,              // push cs
    0x1F,              // pop ds
    0xBA, 0x0E, 0x00,  // mov dx, 000Eh
    0xB4, 0x09,        // mov ah, 09h
    0xCD, 0x21,        // int 21h
    0xB8, 0x01, 0x4C,  // mov ax, 4C01h
    0xCD, 0x21,        // int 21h
};

inline constexpr unsigned ModuleSize = Code.size() + Message.size();
inline constexpr unsigned StubSize = HeaderSize + ModuleSize;
inline constexpr unsigned StackPointer = 0x0100;
inline constexpr unsigned ExtraParagraphs = 0x0010;  // memory behind the module, for the stack

static_assert(Code[3] == MessageOffset && Code[4] == 0, "mov dx must name the message");
static_assert(Message.back() == '$', "INT 21h AH=09h stops at '$'");
static_assert(StubSize < MzPageSize, "one page, so the header's page fields stay simple");
static_assert(ModuleSize < StackPointer && StackPointer <= (ModuleSize + 15) / 16 * 16 + ExtraParagraphs * 16,
              "the stack lies behind the module, inside the memory DOS grants");

constexpr void Put16(std::array<uint8_t, StubSize>& out, unsigned offset, unsigned value) {
    out[offset] = static_cast<uint8_t>(value & 0xFF);
    out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

constexpr std::array<uint8_t, StubSize> BuildStub() {
    std::array<uint8_t, StubSize> out{};
    out[0] = 'M';
    out[1] = 'Z';
    Put16(out, 0x02, StubSize % MzPageSize);                  // bytes in the last page
    Put16(out, 0x04, (StubSize + MzPageSize - 1) / MzPageSize);  // pages of 512 bytes
    Put16(out, 0x06, 0);                                      // relocations
    Put16(out, 0x08, HeaderParagraphs);                       // header size in paragraphs
    Put16(out, 0x0A, ExtraParagraphs);                        // minimum extra memory
    Put16(out, 0x0C, 0xFFFF);                                 // maximum extra memory
    Put16(out, 0x0E, 0x0000);                                 // SS, relative to the module
    Put16(out, 0x10, StackPointer);                           // SP
    Put16(out, 0x12, 0);                                      // checksum, unused
    Put16(out, 0x14, 0x0000);                                 // IP
    Put16(out, 0x16, 0x0000);                                 // CS, relative to the module
    Put16(out, 0x18, 0x001C);                                 // relocation table offset (empty)
    Put16(out, 0x1A, 0);                                      // overlay number
    for (unsigned i = 0; i < Code.size(); ++i) out[HeaderSize + i] = Code[i];
    for (unsigned i = 0; i < Message.size(); ++i)
        out[HeaderSize + Code.size() + i] = static_cast<uint8_t>(Message[i]);
    return out;
}

}  // namespace dos_stub_detail

inline constexpr std::array<uint8_t, dos_stub_detail::StubSize> BuiltInDosStub = dos_stub_detail::BuildStub();

static_assert(LoadImageSize(uint16_t(BuiltInDosStub[2] | BuiltInDosStub[3] << 8),
                            uint16_t(BuiltInDosStub[4] | BuiltInDosStub[5] << 8)) == BuiltInDosStub.size(),
              "the header's load image is exactly the stub");
