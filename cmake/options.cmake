# Compile options shared by the project's targets.

# Warnings are errors in everything the project writes.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                                  -Wcast-qual -Werror)

# The system's own code: no host header reaches it on any platform, and the compiler is
# not to replace its loops with calls into a C library.
add_library(product_options INTERFACE)
target_link_libraries(product_options INTERFACE project_warnings)
target_include_directories(product_options INTERFACE ${PROJECT_SOURCE_DIR}
                                                     ${PROJECT_SOURCE_DIR}/platform/${PLATFORM}/include)
target_compile_options(product_options INTERFACE
    -ffreestanding -nostdinc -fno-builtin -mno-mmx -mno-sse -ffunction-sections -fdata-sections
    $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>)
if(PLATFORM STREQUAL "i386")
    target_compile_options(product_options INTERFACE
        -march=i686 -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector
        -fno-asynchronous-unwind-tables -fno-threadsafe-statics)
endif()

# Host executables keep 0x10000000 up to the error word's page free for the data area.
if(PLATFORM STREQUAL "host")
    add_link_options(-no-pie)
endif()
