# cmake --install build/host --prefix DIR: the host tools and programs to DIR/bin, the
# i386 build's programs (the files the target's loader takes, and i386run runs) to
# DIR/lib/itron-i386. A task installed in DIR/bin starts the host_kernel beside it.
include(GNUInstallDirs)

set(host_programs host_kernel rd_driver pager hello rdclient)
if(TARGET i386run)
    list(APPEND host_programs i386run)
endif()
install(TARGETS ${host_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(i386_programs rd_driver/rd_driver pager/pager hello/hello tools/rdclient/rdclient)
set(i386_destination ${CMAKE_INSTALL_LIBDIR}/itron-i386)
foreach(program ${i386_programs})
    install(PROGRAMS ${I386_BUILD_DIR}/${program} DESTINATION ${i386_destination} OPTIONAL)
endforeach()
install(CODE "
    if(NOT EXISTS \"${I386_BUILD_DIR}/rd_driver/rd_driver\")
        message(WARNING \"${I386_BUILD_DIR} holds no i386 programs, so none are installed; \"
                        \"build them first: cmake --preset i386 && cmake --build --preset i386\")
    endif()")
include(${CMAKE_CURRENT_LIST_DIR}/kit.cmake)
