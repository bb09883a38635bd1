# Cross build for mips64el-linux-gnuabi64 (Debian's mips64el) with Debian's g++-mips64el-linux-gnuabi64.
set(CROSS_TRIPLET mips64el-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(QEMU_PROCESSOR mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
