# The project's programs are made as the kit's users make theirs (kit/program.cmake), from
# the tree's own libraries under the names that the kit's package gives the installed ones.
set(ITRON_PLATFORM ${PLATFORM})
set(ITRON_I386_PROGRAM_SCRIPT ${PROJECT_SOURCE_DIR}/platform/i386/program.ld)
include(${CMAKE_CURRENT_LIST_DIR}/kit/program.cmake)

add_library(itron::system ALIAS product_options)
# The targets behind the kit's archives, which kit.cmake installs; libc's is libc.a.
set(ITRON_ARCHIVE_TARGETS)
set(archives ${ITRON_ARCHIVES_${PLATFORM}})
if(PLATFORM STREQUAL "host")
    list(APPEND archives ${ITRON_HOST_ENTRIES})
endif()
foreach(archive ${archives})
    set(target ${archive})
    if(archive STREQUAL "c")
        set(target libc)
    endif()
    add_library(itron::${archive}_archive ALIAS ${target})
    list(APPEND ITRON_ARCHIVE_TARGETS ${target})
endforeach()
