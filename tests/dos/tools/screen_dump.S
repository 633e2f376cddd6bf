# SCRDUMP NAME: copies the 80x25 text screen, characters and attributes as
# the adapter holds them at B800:0000 (4,000 bytes), into the file NAME, so
# that a test on the host can read what a player would see. Exit code 0,
# or 1 when the file could not be written.
        .code16
        .section .note.GNU-stack, "", @progbits
        .section .text.start, "ax"
        .globl  _start
_start:
        cld
        movw    $0x81, %si              # the command tail: blanks, the name, CR
1:      lodsb
        cmpb    $' ', %al
        je      1b
        cmpb    $0x0D, %al
        je      failed                  # no name given
        leaw    -1(%si), %dx            # the name starts here
2:      lodsb
        cmpb    $' ', %al
        je      3f
        cmpb    $0x0D, %al
        jne     2b
3:      movb    $0, -1(%si)             # ends it for DOS
        movw    $0x3C00, %ax            # create, plain attributes
        xorw    %cx, %cx
        int     $0x21
        jc      failed
        movw    %ax, %bx
        pushw   %ds
        movw    $0xB800, %ax
        movw    %ax, %ds
        xorw    %dx, %dx
        movw    $4000, %cx
        movb    $0x40, %ah              # write CX bytes from DS:DX
        int     $0x21
        popw    %ds
        jc      failed
        cmpw    $4000, %ax
        jne     failed
        movb    $0x3E, %ah              # close
        int     $0x21
        jc      failed
        movw    $0x4C00, %ax
        int     $0x21
failed:
        movw    $0x4C01, %ax
        int     $0x21
