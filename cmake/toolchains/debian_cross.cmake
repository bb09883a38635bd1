# What every Debian cross toolchain here shares; the file that includes this
# sets CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR first, and QEMU_PROCESSOR
# when the build machine cannot run the target's programs itself. The
# target's headers and libraries come from /usr/<triplet>, programs from the
# build machine. Under qemu-user-static, ctest and test discovery start the
# target's programs through qemu, and the commands the tests start as
# children run through binfmt_misc, which finds the target's libraries by
# QEMU_LD_PREFIX.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(QEMU_PROCESSOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QEMU_PROCESSOR}-static -L /usr/${CROSS_TRIPLET})
endif()
