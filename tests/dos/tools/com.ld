/* Layout of the tests' small DOS tools: .COM programs, one segment that
 * DOS loads at offset 100h behind the program segment prefix, with
 * CS = DS = ES = SS. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
  . = 0x100;
  .text : { *(.text.start) *(.text*) *(.rodata*) *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  __com_end = .;
  ASSERT(__com_end <= 0xF000, "a .COM tool must leave room for its stack")
  /DISCARD/ : { *(.note*) *(.comment*) *(.eh_frame*) }
}
