# Cross build for i686-linux-gnu (Debian's i386) with Debian's g++-i686-linux-gnu. An x86-64
# kernel runs its programs natively, with the 32-bit C and C++ libraries of libc6-i386 and
# lib32stdc++6.
set(CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
