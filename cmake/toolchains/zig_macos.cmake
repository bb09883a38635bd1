# What both macOS toolchains share; the file that includes this sets
# ZIG_TARGET first. zig, taken from PATH, compiles for macOS with the
# macOS headers and libSystem stubs it carries: no SDK is needed, and none
# of the target's programs can run here.
set(CMAKE_SYSTEM_NAME Darwin)
find_program(ZIG_PROGRAM zig REQUIRED)
set(CMAKE_C_COMPILER ${ZIG_PROGRAM} cc -target ${ZIG_TARGET})
set(CMAKE_CXX_COMPILER ${ZIG_PROGRAM} c++ -target ${ZIG_TARGET})
# zig c++ links a libc++ it first builds for the target; the commands need
# none, and without it a call into the C++ library fails the link instead
# of adding a library. CMake's own test programs, which do need it, are
# compiled and not linked.
set(CMAKE_EXE_LINKER_FLAGS_INIT -nostdlib++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# zig 0.11 is clang 16. Said here, it spares CMake linking a program of each
# language to find out, for which zig would first build the target's C and
# C++ runtime libraries: half a minute of a build that needs neither.
set(CMAKE_C_COMPILER_ID Clang)
set(CMAKE_C_COMPILER_VERSION 16.0.6)
set(CMAKE_C_COMPILER_ID_RUN TRUE)
set(CMAKE_C_COMPILER_FORCED TRUE)
set(CMAKE_CXX_COMPILER_ID Clang)
set(CMAKE_CXX_COMPILER_VERSION 16.0.6)
set(CMAKE_CXX_COMPILER_ID_RUN TRUE)
set(CMAKE_CXX_COMPILER_FORCED TRUE)
# What the skipped detection would have found: both targets are 64-bit.
# GNUInstallDirs needs it to choose the library folder, and warns without it.
set(CMAKE_C_SIZEOF_DATA_PTR 8)
set(CMAKE_CXX_SIZEOF_DATA_PTR 8)
# Nothing built for macOS runs here, nor is there a GoogleTest built for
# it: no tests unless -DBUILD_TESTING=ON.
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")
