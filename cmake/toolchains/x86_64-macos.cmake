# Cross build for macOS on Intel (x86_64) with zig from PATH.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig_macos.cmake)
