# Cross build for arm-linux-gnueabihf (Debian's armhf) with Debian's g++-arm-linux-gnueabihf.
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QEMU_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
