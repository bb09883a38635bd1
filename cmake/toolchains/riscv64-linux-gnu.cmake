# Cross build for riscv64-linux-gnu (Debian's riscv64) with Debian's g++-riscv64-linux-gnu.
set(CROSS_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(QEMU_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
