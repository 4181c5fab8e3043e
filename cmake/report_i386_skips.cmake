# Run by ctest after the tests (CTestCustom.cmake): one line that counts the tests which
# skipped because the i386 build is missing, and says how to build it. SKIP_DIR holds a
# note per such test; the notes go once counted.
file(GLOB notes "${SKIP_DIR}/*")
list(LENGTH notes count)
if(count GREATER 0)
    message(NOTICE "${count} tests skipped: the i386 build in ${I386_BUILD_DIR} is missing; "
                   "build it with cmake --preset i386 && cmake --build --preset i386")
endif()
file(REMOVE_RECURSE "${SKIP_DIR}")
