# cmake --install of the i386 configuration: its programs and libraries are installed by
# the host configuration's install, which takes them from this build; this one says so.
install(CODE "message(STATUS \"The i386 build installs nothing itself: cmake --install build/host --prefix DIR installs its programs and libraries with the host's\")")
