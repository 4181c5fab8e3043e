# Run by ctest after the tests (CTestCustom.cmake): one line that counts the tests whose
# KVM run skipped because KVM cannot run here, with the reason. SKIP_DIR holds a note per
# such test, the reason in it; the notes go once counted.
file(GLOB notes "${SKIP_DIR}/*")
list(LENGTH notes count)
if(count GREATER 0)
    list(GET notes 0 first)
    file(READ "${first}" reason)
    message(NOTICE "${count} tests skipped on the kvm backend of i386run: ${reason}")
endif()
file(REMOVE_RECURSE "${SKIP_DIR}")
