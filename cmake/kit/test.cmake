# itron_add_test: tests of one's own programs on both platforms, from CTest.
#
#   itron_add_test(NAME PROGRAM target [ARGS argument...] [WITH "command line" ...]
#                  [EXPECT_OUTPUT file | PASS_REGULAR_EXPRESSION regex] [TIMEOUT seconds])
#
# In a build configured for Linux, registers NAME.host, the program as built, and
# NAME.i386, the program built for the target and run under the kit's i386run (the
# package builds the project for the target itself, in BUILD/itron-i386, with its
# toolchain file). Each runs on a host kernel of its own: the WITH tasks are started first
# (a command line whose first word is a target of the project, a program of the kit such
# as rd_driver, or any program) and each is awaited until it has registered its port name:
# rd_driver's is known; another task's is written before it, "name.of.port: command ...".
# The test passes when the program ends with status 0 within TIMEOUT (default 60)
# seconds and, given EXPECT_OUTPUT, its standard output is the file's content, or given
# PASS_REGULAR_EXPRESSION, what it printed matches. A failure says why and shows what the
# program and the tasks printed (ctest --output-on-failure). Everything a test started
# ends with it, also on failure and time-out. In a build for the target, nothing is
# registered: the host build's tests run its programs.
#
# Whoever includes this sets ITRON_KIT_BIN (the kit's programs), ITRON_TEST_RUNNER
# (run_test.sh), ITRON_I386_TOOLCHAIN, ITRON_KIT_HAS_I386 and ITRON_DRIVER_PORT_NAME.

function(itron_add_test name)
    cmake_parse_arguments(PARSE_ARGV 1 TEST "" "PROGRAM;EXPECT_OUTPUT;PASS_REGULAR_EXPRESSION;TIMEOUT"
                          "ARGS;WITH")
    set(usage "itron_add_test(NAME PROGRAM target [ARGS argument...] [WITH \"command line\" ...] "
              "[EXPECT_OUTPUT file | PASS_REGULAR_EXPRESSION regex] [TIMEOUT seconds])")
    if(NOT TEST_PROGRAM OR TEST_UNPARSED_ARGUMENTS OR
       (DEFINED TEST_EXPECT_OUTPUT AND DEFINED TEST_PASS_REGULAR_EXPRESSION))
        message(FATAL_ERROR ${usage})
    endif()
    if(NOT TARGET ${TEST_PROGRAM})
        message(FATAL_ERROR "itron_add_test(${name}): ${TEST_PROGRAM} is not a target; make it "
                            "with itron_add_program before the test")
    endif()
    if(ITRON_PLATFORM STREQUAL "i386")
        return()
    endif()
    if(NOT TEST_TIMEOUT)
        set(TEST_TIMEOUT 60)
    endif()
    set(expect -)
    if(DEFINED TEST_EXPECT_OUTPUT)
        get_filename_component(expect "${TEST_EXPECT_OUTPUT}" ABSOLUTE
                               BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()

    set(with)
    foreach(task IN LISTS TEST_WITH)
        if(task MATCHES "^([^ :]+): +(.+)$")
            set(port "${CMAKE_MATCH_1}")
            set(task "${CMAKE_MATCH_2}")
        endif()
        separate_arguments(words UNIX_COMMAND "${task}")
        list(POP_FRONT words program)
        if(NOT port)
            if(program STREQUAL "rd_driver")
                set(port "${ITRON_DRIVER_PORT_NAME}")
            else()
                message(FATAL_ERROR "itron_add_test(${name}): WITH \"${task}\" names no port to "
                                    "wait for: write \"name.of.port: ${task}\"")
            endif()
        endif()
        if(TARGET ${program})
            set(program "$<TARGET_FILE:${program}>")
        elseif(EXISTS "${ITRON_KIT_BIN}/${program}")
            set(program "${ITRON_KIT_BIN}/${program}")
        endif()
        list(LENGTH words count)
        math(EXPR count "${count} + 1")
        list(APPEND with --with "${port}" ${count} "${program}" ${words})
        unset(port)
    endforeach()

    set(runner bash "${ITRON_TEST_RUNNER}" "${ITRON_KIT_BIN}" ${TEST_TIMEOUT} "${expect}"
               ${with} --)
    math(EXPR ctest_timeout "${TEST_TIMEOUT} + 30")
    # The runner's own failures fail the test whatever a pass expression matches.
    set(properties TIMEOUT ${ctest_timeout} FAIL_REGULAR_EXPRESSION "itron_add_test: ")
    if(DEFINED TEST_PASS_REGULAR_EXPRESSION)
        list(APPEND properties PASS_REGULAR_EXPRESSION "${TEST_PASS_REGULAR_EXPRESSION}")
    endif()

    add_test(NAME ${name}.host COMMAND ${runner} $<TARGET_FILE:${TEST_PROGRAM}> ${TEST_ARGS})
    set_tests_properties(${name}.host PROPERTIES ${properties})

    if(NOT ITRON_KIT_HAS_I386)
        message(STATUS "itron_add_test(${name}): the kit has no i386 libraries, so the test "
                       "runs on Linux only")
        return()
    endif()
    # The target's program lies where the target build puts it: as here, below itron-i386.
    get_target_property(directory ${TEST_PROGRAM} BINARY_DIR)
    file(RELATIVE_PATH directory "${CMAKE_BINARY_DIR}" "${directory}")
    get_target_property(file_name ${TEST_PROGRAM} OUTPUT_NAME)
    if(NOT file_name)
        set(file_name ${TEST_PROGRAM})
    endif()
    set(i386_program "${CMAKE_BINARY_DIR}/itron-i386/${directory}/${file_name}")
    add_test(NAME ${name}.i386 COMMAND ${runner} "${ITRON_KIT_BIN}/i386run" "${i386_program}"
                                       ${TEST_ARGS})
    set_tests_properties(${name}.i386 PROPERTIES ${properties})

    set_property(GLOBAL APPEND PROPERTY _itron_i386_programs ${TEST_PROGRAM})
    get_property(deferred GLOBAL PROPERTY _itron_i386_build_deferred)
    if(NOT deferred)
        set_property(GLOBAL PROPERTY _itron_i386_build_deferred TRUE)
        set_property(GLOBAL PROPERTY _itron_i386_toolchain "${ITRON_I386_TOOLCHAIN}")
        cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _itron_add_i386_build)
    endif()
endfunction()

# The project built for the target, once every test has named its program: those
# programs, built with the kit's toolchain file on each build of this one.
function(_itron_add_i386_build)
    include(ExternalProject)
    get_property(programs GLOBAL PROPERTY _itron_i386_programs)
    get_property(toolchain GLOBAL PROPERTY _itron_i386_toolchain)
    list(REMOVE_DUPLICATES programs)
    set(targets)
    foreach(program IN LISTS programs)
        list(APPEND targets --target ${program})
    endforeach()
    ExternalProject_Add(itron_i386_build
        SOURCE_DIR "${CMAKE_SOURCE_DIR}"
        BINARY_DIR "${CMAKE_BINARY_DIR}/itron-i386"
        PREFIX "${CMAKE_BINARY_DIR}/itron-i386-steps"
        CMAKE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${toolchain}"
                   "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
        BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> ${targets}
        BUILD_ALWAYS TRUE
        INSTALL_COMMAND ""
        USES_TERMINAL_BUILD TRUE)
endfunction()
