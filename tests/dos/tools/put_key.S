# PUTKEY: puts one Enter into the BIOS keyboard buffer (int 16h, function
# 05h) and ends, so that the program run next finds a key at its first
# wait and, with nothing typed after it, stands at its second one. Exit
# code 0, or 1 when the buffer is full.
        .code16
        .section .note.GNU-stack, "", @progbits
        .section .text.start, "ax"
        .globl  _start
_start:
        movb    $0x05, %ah
        movw    $0x1C0D, %cx            # Enter: scan code 1Ch, character 0Dh
        int     $0x16
        movb    %al, %bl                # 0 stored, 1 the buffer was full
        movb    $0x4C, %ah
        movb    %bl, %al
        int     $0x21
