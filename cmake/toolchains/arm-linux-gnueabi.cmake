# Cross build for arm-linux-gnueabi (Debian's armel) with Debian's g++-arm-linux-gnueabi.
set(CROSS_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QEMU_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
