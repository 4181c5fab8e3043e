# The one way to make a program of the system: the project's own programs and those built
# with the installed kit (whose package installs this file) are made by the same function.
#
#   itron_add_program(NAME ENTRY start|main [LINE_INPUT] SOURCES source...
#                     [LIBRARIES library...])
#
# ENTRY main: a console program, entered at libc's _main, which calls
# libc::main(argc, argv, envp) and ends the task; on Linux it becomes a task of the host
# kernel at its first kernel call, and a terminal gives it one key at a time, as on the real
# OS, or with LINE_INPUT lines with echo (for a program that reads data, not keys). ENTRY
# start: a driver, entered at extern "C" start(argc, argv), a task from the start.
#
# Whoever includes this sets ITRON_PLATFORM (host or i386) and, on i386,
# ITRON_I386_PROGRAM_SCRIPT, and gives the targets itron::system (the options of the
# system's code) and itron::<name>_archive for each archive of ITRON_ARCHIVES_<platform>
# and ITRON_HOST_ENTRIES. ITRON_KIT_HOST_KERNEL, when set, is the host kernel that a host
# program starts when none runs and it finds none beside itself.

# The archives a program links besides its own code, each lib<name>.a.
set(ITRON_ARCHIVES_host kernlib c platform_gate host_lowlib host_standard_descriptors
                        host_kernel_client host_kernel_protocol)
set(ITRON_ARCHIVES_i386 kernlib c i386_runtime)
# The host programs' entries, one archive each, by ENTRY (and LINE_INPUT).
set(ITRON_HOST_ENTRIES itron_entry_main itron_entry_main_lines itron_entry_start)

# The link of every program runs under this, which explains a failure in the program's
# own terms.
set(ITRON_EXPLAIN_LINK ${CMAKE_CURRENT_LIST_DIR}/explain_link.sh)

function(itron_add_program name)
    cmake_parse_arguments(PARSE_ARGV 1 PROGRAM "LINE_INPUT" "ENTRY" "SOURCES;LIBRARIES")
    if(NOT PROGRAM_ENTRY MATCHES "^(start|main)$" OR NOT PROGRAM_SOURCES OR
       PROGRAM_UNPARSED_ARGUMENTS OR (PROGRAM_LINE_INPUT AND PROGRAM_ENTRY STREQUAL "start"))
        message(FATAL_ERROR "itron_add_program(NAME ENTRY start|main [LINE_INPUT] "
                            "SOURCES source... [LIBRARIES library...]); LINE_INPUT is for "
                            "ENTRY main")
    endif()
    add_executable(${name} ${PROGRAM_SOURCES})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX
                                             CXX_LINKER_LAUNCHER "bash;${ITRON_EXPLAIN_LINK}")
    target_link_libraries(${name} PRIVATE itron::system ${PROGRAM_LIBRARIES})
    # The system's archives in one group, searched until nothing new is found: libc's
    # _main needs the program's main, and the archives need each other.
    set(group)
    if(ITRON_PLATFORM STREQUAL "i386")
        set(symbol ${PROGRAM_ENTRY})
        if(symbol STREQUAL "main")
            set(symbol _main)
        endif()
        itron_i386_link_options(link_options "${ITRON_I386_PROGRAM_SCRIPT}" ${symbol}
                                $<TARGET_FILE:${name}>.map)
        target_link_options(${name} PRIVATE ${link_options})
        set_target_properties(${name} PROPERTIES LINK_DEPENDS "${ITRON_I386_PROGRAM_SCRIPT}")
    else()
        if(ITRON_KIT_HOST_KERNEL)
            set(kernel_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_itron_kit_host_kernel.cpp)
            file(CONFIGURE OUTPUT ${kernel_source} CONTENT
                 "extern \"C\" const char* const itron_kit_host_kernel = \"${ITRON_KIT_HOST_KERNEL}\";\n")
            target_sources(${name} PRIVATE ${kernel_source})
        endif()
        target_link_options(${name} PRIVATE ${ITRON_HOST_LINK_OPTIONS})
        set(entry itron_entry_${PROGRAM_ENTRY})
        if(PROGRAM_ENTRY STREQUAL "main")
            # A global main of the program's own would stand in for the entry's, which
            # then never sets up the Linux layer: with _main required it fails to link,
            # wanting libc::main, as on the target.
            target_link_options(${name} PRIVATE LINKER:--require-defined=_main)
            if(PROGRAM_LINE_INPUT)
                set(entry itron_entry_main_lines)
            endif()
        endif()
        list(PREPEND group itron::${entry}_archive)
    endif()
    foreach(archive ${ITRON_ARCHIVES_${ITRON_PLATFORM}})
        list(APPEND group itron::${archive}_archive)
    endforeach()
    list(JOIN group "," group)
    target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${group}>")
endfunction()
