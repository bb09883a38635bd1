# Cross build of firmware for Cortex-M with Debian's gcc-arm-none-eabi: no
# operating system and no C library, so CMake's test programs are built as
# static libraries. Set the core with -DFIRMWARE_CPU=cortex-m0 (cortex-m3 by
# default). The commands of the image_builder package still run on the build
# machine; with no root path set here, find_package finds the package under
# /usr or /usr/local, or under -DCMAKE_PREFIX_PATH=<prefix>. A toolchain file
# that adds CMAKE_FIND_ROOT_PATH looks under that root alone: name the
# package's folder, -Dimage_builder_DIR=<prefix>/share/cmake/image_builder.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the target")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(FIRMWARE_CPU cortex-m3 CACHE STRING "The Cortex-M core to build for")
set(CMAKE_C_FLAGS_INIT "-mcpu=${FIRMWARE_CPU} -mthumb -ffreestanding")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
