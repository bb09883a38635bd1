# Cross build for s390x-linux-gnu (Debian's s390x, big-endian) with Debian's g++-s390x-linux-gnu.
set(CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QEMU_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
