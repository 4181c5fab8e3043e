# Compile options shared by the project's targets.

# Warnings are errors in everything the project writes.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                                  -Wcast-qual -Werror)

include(${CMAKE_CURRENT_LIST_DIR}/kit/system_options.cmake)

# The system's own code, compiled as system_options.cmake says.
add_library(product_options INTERFACE)
target_link_libraries(product_options INTERFACE project_warnings)
target_include_directories(product_options INTERFACE ${PROJECT_SOURCE_DIR}/platform/${PLATFORM}/include)
target_compile_options(product_options INTERFACE ${ITRON_SYSTEM_COMPILE_OPTIONS})
if(PLATFORM STREQUAL "i386")
    target_compile_options(product_options INTERFACE ${ITRON_I386_COMPILE_OPTIONS})
endif()

if(PLATFORM STREQUAL "host")
    add_link_options(${ITRON_HOST_LINK_OPTIONS})
endif()

# Checked builds. SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer in everything
# built, product code included; the first finding ends the program, so it fails its test.
# FUZZ: the libFuzzer targets under fuzz/ (clang only); the libraries get libFuzzer's
# coverage instrumentation and the same sanitizers.
option(SANITIZE "AddressSanitizer and UndefinedBehaviorSanitizer in everything built" OFF)
option(FUZZ "Build the libFuzzer targets of fuzz/ instead of the tests" OFF)
if((SANITIZE OR FUZZ) AND NOT PLATFORM STREQUAL "host")
    message(FATAL_ERROR "SANITIZE and FUZZ need PLATFORM host")
endif()
if(FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
endif()
if(SANITIZE OR FUZZ)
    set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
    # GCC's flow analysis sees the sanitizers' checks as paths on which variables are
    # uninitialized (in <regex>, for one) and warns where nothing is wrong.
    add_compile_options(${sanitizers} -fno-omit-frame-pointer
                        $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    add_link_options(${sanitizers})
endif()
if(FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# Undoes the above for the programs that tests build like the i386 programs: they have no
# runtime to report to, and checks read their code as the i386 build makes it.
set(UNCHECKED_OPTIONS "")
if(SANITIZE OR FUZZ)
    set(UNCHECKED_OPTIONS -fno-sanitize=all -fomit-frame-pointer)
endif()
