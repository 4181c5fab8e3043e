/* Layout of every program of the real OS (see README.md beside this file): one image
   from 0x08048000, wholly below the data area that brk grows from 0x10000000 and far
   from the error word's page at 0x7FFF0000. The entry symbol is given per program
   (-e start or -e _main); the loader zero-fills what lies beyond each segment's file
   image, so .bss needs no start-up code. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)

HIDDEN(PROGRAM_BASE = 0x08048000);
HIDDEN(DATA_AREA_START = 0x10000000);

PHDRS
{
    /* Read and execute: headers, code and constants (without PAE an i386 page cannot
       refuse execution anyway). Read and write: data and bss. Only two, because ld
       puts a segment that gets no section at address 0; every program has code and,
       through errno, data. */
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = PROGRAM_BASE + SIZEOF_HEADERS;
    .text : { *(.text.unlikely .text.unlikely.*) *(.text.startup .text.startup.*)
              *(.text .text.*) } :text
    .iplt : { *(.iplt) } :text

    .rodata : { *(.rodata .rodata.*) } :text

    . = ALIGN(0x1000);
    /* Nothing runs constructors: the loader enters the program itself, so an object
       with a dynamic initialiser would start unconstructed. Collected here only to be
       refused below; kept, as --gc-sections would drop them unreferenced and with
       them the refusal. */
    .init_array : { KEEP(*(.preinit_array)) KEEP(*(.init_array .init_array.*))
                    KEEP(*(.ctors .ctors.*)) KEEP(*(.fini_array .fini_array.*))
                    KEEP(*(.dtors .dtors.*)) } :data
    .data : { *(.data .data.*) } :data
    .got : { *(.got) *(.igot.plt) *(.got.plt) } :data
    .bss : { *(.bss .bss.*) *(COMMON) } :data

    /* No one applies relocations at run time: the loader copies the image as it is. */
    .rel.dyn : { *(.rel.*) } :data

    /* Debugging information stays in the file, outside the image. */
    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_macro 0 : { *(.debug_macro) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
    .debug_addr 0 : { *(.debug_addr) }

    /* No unwinding (built without exceptions) and no notes for a host loader. */
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr) *(.note.GNU-stack) *(.note.gnu.property)
                  *(.comment) }
}

ASSERT(SIZEOF(.init_array) == 0,
       "global constructors or destructors found: nothing would run them on this target")
ASSERT(SIZEOF(.rel.dyn) == 0, "run-time relocations found: this target has no dynamic loader")
ASSERT(ADDR(.bss) + SIZEOF(.bss) <= DATA_AREA_START, "the program reaches into the data area at 0x10000000")
