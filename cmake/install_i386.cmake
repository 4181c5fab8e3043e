# cmake --install of the i386 configuration: its programs and libraries are installed by
# the host configuration's install, which takes them from this build; this one says so.
install(CODE "message(STATUS \"The i386 build installs nothing itself: cmake --install build/host --prefix DIR installs its programs and libraries with the host's\")")
# The archives that programs link, for the host configuration's install to take.
set(archive_files)
foreach(target ${ITRON_ARCHIVE_TARGETS})
    list(APPEND archive_files $<TARGET_FILE:${target}>)
endforeach()
list(JOIN archive_files "\n" archive_files)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/kit_archives.txt CONTENT "${archive_files}\n")
