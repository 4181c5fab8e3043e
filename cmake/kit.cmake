# The kit for programs of one's own, part of cmake --install build/host --prefix DIR:
#   DIR/include/itron/              kernlib, libc, the driver's protocol, and per platform
#                                   (host/, i386/) the seam's platform_gate.h
#   DIR/lib/itron/host/             the host libraries and the three program entries
#   DIR/lib/itron/i386/             the i386 libraries and program.ld (from the i386 build)
#   DIR/lib/cmake/itron/            the package: find_package(itron), itron_add_program
#                                   (program.cmake, the tree's too), itron_add_test
#                                   (test.cmake, run_test.sh), and i386-toolchain.cmake
#   DIR/<nbdkit's plugindir>/       the nbdkit plugin, where an nbdkit of that prefix looks
# Everything is found relative to where it lies, so the prefix can be moved.
include(CMakePackageConfigHelpers)

set(kit_include ${CMAKE_INSTALL_INCLUDEDIR}/itron)
set(kit_libraries ${CMAKE_INSTALL_LIBDIR}/itron)
set(kit_package ${CMAKE_INSTALL_LIBDIR}/cmake/itron)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/kernel/ITRON/kernlib/include/kernlib
                  ${PROJECT_SOURCE_DIR}/kernel/POSIX/libc/include/libc
        DESTINATION ${kit_include})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/rd_driver/protocol/include/rd_driver DESTINATION ${kit_include})
foreach(platform host i386)
    install(FILES ${PROJECT_SOURCE_DIR}/platform/${platform}/include/platform_gate.h
            DESTINATION ${kit_include}/${platform})
endforeach()

# The archives that programs link (kit/program.cmake names them, program.cmake gives their
# targets), the host's from this build and the i386 build's from the list that build
# writes: when that build exists, as its programs are installed.
install(TARGETS ${ITRON_ARCHIVE_TARGETS} ARCHIVE DESTINATION ${kit_libraries}/host)
install(CODE "
    if(EXISTS \"${I386_BUILD_DIR}/kit_archives.txt\")
        file(STRINGS \"${I386_BUILD_DIR}/kit_archives.txt\" archives)
        foreach(archive \${archives})
            if(EXISTS \"\${archive}\")
                file(INSTALL \"\${archive}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${kit_libraries}/i386\")
            endif()
        endforeach()
    endif()")
install(FILES ${PROJECT_SOURCE_DIR}/platform/i386/program.ld DESTINATION ${kit_libraries}/i386)

# The package. The config finds the prefix from its own place.
file(RELATIVE_PATH KIT_PREFIX_FROM_PACKAGE /prefix/${kit_package} /prefix)
set(KIT_INCLUDE ${kit_include})
set(KIT_LIBRARIES ${kit_libraries})
set(KIT_PACKAGE ${kit_package})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kit/itron-config.cmake.in
               ${CMAKE_BINARY_DIR}/kit/itron-config.cmake @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kit/i386-toolchain.cmake.in
               ${CMAKE_BINARY_DIR}/kit/i386-toolchain.cmake @ONLY)
# The kit is 32-bit whatever the user's project is: its targets say -m32 themselves.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/itron-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion
                                 ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/kit/itron-config.cmake
              ${CMAKE_BINARY_DIR}/kit/itron-config-version.cmake
              ${CMAKE_BINARY_DIR}/kit/i386-toolchain.cmake
              ${CMAKE_CURRENT_LIST_DIR}/kit/system_options.cmake
              ${CMAKE_CURRENT_LIST_DIR}/kit/program.cmake
              ${CMAKE_CURRENT_LIST_DIR}/kit/explain_link.sh
              ${CMAKE_CURRENT_LIST_DIR}/kit/test.cmake
              ${CMAKE_CURRENT_LIST_DIR}/kit/run_test.sh
        DESTINATION ${kit_package})

# The plugin, under the prefix as nbdkit's own plugindir lies under nbdkit's prefix (the
# parent of its bindir): with DIR=/usr, `nbdkit ramdisk` finds it by name.
if(TARGET nbdkit_ramdisk_plugin)
    execute_process(COMMAND nbdkit --dump-config OUTPUT_VARIABLE nbdkit_config
                    RESULT_VARIABLE nbdkit_failed ERROR_QUIET)
    string(REGEX MATCH "(^|\n)bindir=([^\n]*)" found_bindir "${nbdkit_config}")
    set(nbdkit_bindir ${CMAKE_MATCH_2})
    string(REGEX MATCH "(^|\n)plugindir=([^\n]*)" found_plugindir "${nbdkit_config}")
    set(nbdkit_plugindir ${CMAKE_MATCH_2})
    if(nbdkit_failed OR NOT nbdkit_bindir OR NOT nbdkit_plugindir)
        message(FATAL_ERROR "nbdkit --dump-config names no bindir and plugindir; "
                            "scripts/setup installs nbdkit:i386")
    endif()
    get_filename_component(nbdkit_prefix ${nbdkit_bindir} DIRECTORY)
    file(RELATIVE_PATH kit_plugin_dir ${nbdkit_prefix} ${nbdkit_plugindir})
    install(TARGETS nbdkit_ramdisk_plugin LIBRARY DESTINATION ${kit_plugin_dir})
    # By name only where nbdkit's own plugins lie.
    set(kit_plugin_said "the nbdkit plugin in \${CMAKE_INSTALL_PREFIX}/${kit_plugin_dir}; serve the disk with: \${nbdkit_command}")
    install(CODE "
        if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${nbdkit_prefix}\")
            set(nbdkit_command \"nbdkit ramdisk\")
        else()
            set(nbdkit_command \"nbdkit \${CMAKE_INSTALL_PREFIX}/${kit_plugin_dir}/$<TARGET_FILE_NAME:nbdkit_ramdisk_plugin>\")
        endif()")
else()
    set(kit_plugin_said "no nbdkit plugin: this build made none (nbdkit-plugin-dev:i386 or a sanitized build)")
endif()

if(TARGET i386run)
    set(kit_emulator_said "i386run in \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
else()
    set(kit_emulator_said "no i386run: this build made none (libunicorn-dev:i386 was missing)")
endif()

# The sources that the installed programs and libraries were compiled from, so that gdb
# shows their lines; their debugging information is pointed at this copy, and so names
# neither the source nor the build trees of this machine.
set(kit_sources ${CMAKE_INSTALL_DATADIR}/itron/src)
foreach(folder kernel platform rd_driver pager hello tools)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} DESTINATION ${kit_sources}
            FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.ld")
endforeach()
find_program(DEBUGEDIT debugedit)
if(NOT DEBUGEDIT)
    message(FATAL_ERROR "debugedit is missing (scripts/setup installs it): the kit's "
                        "debugging information could not be pointed at its sources")
endif()
set(kit_map_debug_paths ${CMAKE_CURRENT_LIST_DIR}/kit/map_debug_paths.sh)
install(CODE "
    set(sources \"\${CMAKE_INSTALL_PREFIX}/${kit_sources}\")
    foreach(file \${CMAKE_INSTALL_MANIFEST_FILES})
        if(IS_SYMLINK \"\${file}\" OR NOT EXISTS \"\${file}\")
            continue()
        endif()
        file(READ \"\${file}\" head LIMIT 8 HEX)
        if(head MATCHES \"^7f454c46\" OR head STREQUAL \"213c617263683e0a\")
            execute_process(COMMAND bash \"${kit_map_debug_paths}\" \"\${file}\" \"\${sources}\"
                                    \"${I386_BUILD_DIR}\" \"${CMAKE_BINARY_DIR}\" \"${PROJECT_SOURCE_DIR}\"
                            RESULT_VARIABLE failed)
            if(failed)
                message(FATAL_ERROR \"cannot point the debugging information of \${file} at \${sources}\")
            endif()
        endif()
    endforeach()
    if(EXISTS \"${I386_BUILD_DIR}/kernel/POSIX/libc/libc.a\")
        set(i386_said \"the i386 libraries and program.ld in \${CMAKE_INSTALL_PREFIX}/${kit_libraries}/i386\")
    else()
        set(i386_said \"no i386 libraries: ${I386_BUILD_DIR} has none; build them first: cmake --preset i386 && cmake --build --preset i386\")
    endif()
    message(STATUS \"The kit: headers in \${CMAKE_INSTALL_PREFIX}/${kit_include}, the host libraries in \${CMAKE_INSTALL_PREFIX}/${kit_libraries}/host, the package in \${CMAKE_INSTALL_PREFIX}/${kit_package}\")
    message(STATUS \"The kit: \${i386_said}\")
    message(STATUS \"The kit: ${kit_plugin_said}\")
    message(STATUS \"The kit: ${kit_emulator_said}\")
    message(STATUS \"The kit: debugging information kept, its sources in \${sources}\")")
