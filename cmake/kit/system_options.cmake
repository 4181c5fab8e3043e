# How the system's own code is compiled and its programs are linked, on both platforms.
# The project's build and the installed kit's package both take it from here.

# The system's code: no host header reaches it on any platform, and the compiler is not
# to replace its loops with calls into a C library.
set(ITRON_SYSTEM_COMPILE_OPTIONS
    -ffreestanding -nostdinc -fno-builtin -mno-mmx -mno-sse -ffunction-sections -fdata-sections
    $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>)
set(ITRON_I386_COMPILE_OPTIONS
    -march=i686 -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics)

# Host executables keep 0x10000000 up to the error word's page free for the data area.
set(ITRON_HOST_LINK_OPTIONS -no-pie)

# itron_i386_link_options(VARIABLE script entry map): the options that link an image of
# the real OS from the script (program.ld), entered at the entry symbol, with a map
# file. --gc-sections: the image holds what the entry reaches. The driver needs atoi,
# whose isnum lies beside the stream routines, which use the stream table, which lies
# beside _main; without it the driver would need a main of its own.
function(itron_i386_link_options variable script entry map)
    set(${variable}
        -static -nostdlib -no-pie -Wl,--gc-sections
        -Wl,-T,${script}
        -Wl,-e,${entry} -Wl,--require-defined=${entry}
        -Wl,--build-id=none -Wl,--orphan-handling=error -Wl,--fatal-warnings
        -Wl,-Map=${map}
        PARENT_SCOPE)
endfunction()
