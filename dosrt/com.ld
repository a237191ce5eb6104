/* Tiny-model DOS program: one 64 KiB segment, code from 100h, then data,
   then .bss, then the heap up to the stack's reserve at the top. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 0x1000;

SECTIONS
{
  __psp_tail = 0x80;          /* command tail: length, text, CR */
  . = 0x100;
  .text : {
    *(.text.entry)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run")
  .bss (NOLOAD) : {
    . = ALIGN(2);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(2);
    __bss_end = .;
  }
  __heap_end = 0x10000 - STACK_SIZE;
  __stack_top = 0xFFFC;
  ASSERT(__bss_end + 0x100 <= __heap_end, "program and data do not fit below the stack")
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.rel.*) }
}
