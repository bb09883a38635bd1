# Cross build for s390x-linux-gnu with Debian's cross compiler (g++-s390x-linux-gnu).
# Its programs run under qemu-user-static: ctest and test discovery start
# them through qemu, and the commands the tests start as children run
# through binfmt_misc, which finds the target's libraries by QEMU_LD_PREFIX.
set(CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/s390x-linux-gnu)
