# The runtime's sources, for the i386 programs and for the host test that checks them.
set(I386_RUNTIME_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/memcpy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memmove.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memset.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memcmp.cpp
)
