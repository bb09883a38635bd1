# Cross build for powerpc64le-linux-gnu (Debian's ppc64el) with Debian's g++-powerpc64le-linux-gnu.
set(CROSS_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(QEMU_PROCESSOR ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
