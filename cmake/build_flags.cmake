# build_flags: what the commands and their tests are built with on top of
# the flags a build is given. Warnings, hardening, 64-bit file offsets and
# the preprocessor flags CMake would drop sit on this one interface target,
# linked privately; what must build without them (the preloaded fault
# library, a GoogleTest built from source) simply does not link it.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

add_library(build_flags INTERFACE)

# A static build runs on any Linux, whatever C library it has or lacks: the
# one for hosts older than the C library the dynamic build needs (2.34). Its
# commands are static PIE (add_command), so the position-independent code is
# asked for here and not of CMake, whose -pie would make them dynamic again.
option(IMAGE_STATIC "Link both commands statically, as static PIE" OFF)

# On by default, so that the project's own builds and CI stop on a warning; a
# packager whose newer compiler warns of new things turns it off.
option(IMAGE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)
target_compile_options(build_flags INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  $<$<BOOL:${IMAGE_WARNINGS_AS_ERRORS}>:-Werror>)

# Without them opening a file of 2 GiB or more fails on a 32-bit host, and a
# huge source would get another message there.
target_compile_definitions(build_flags INTERFACE _FILE_OFFSET_BITS=64)

option(IMAGE_SANITIZE "Build with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer" OFF)
if(IMAGE_SANITIZE)
  # Any report ends the run with a failure instead of a message and going on.
  target_compile_options(build_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(build_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# CMake takes CFLAGS, CXXFLAGS and LDFLAGS from the environment, but not
# CPPFLAGS. A flag the compiler flags already carry (debhelper folds CPPFLAGS
# into them) is not given twice.
separate_arguments(preprocessor_flags UNIX_COMMAND "$ENV{CPPFLAGS}")
foreach(flag IN LISTS preprocessor_flags)
  string(FIND " ${CMAKE_CXX_FLAGS} " " ${flag} " already_given)
  if(already_given EQUAL -1)
    target_compile_options(build_flags INTERFACE ${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

# Hardening. A flag some compilers or targets lack (-fcf-protection is x86's
# alone) is added where the compiler takes it. Windows programs get what the
# PE toolchain offers: the stack protector (its library linked in), ASLR
# with high entropy and DEP; GCC's stack clash protection aborts there, and
# the PE linker knows no relro. macOS programs get the stack protector and
# _FORTIFY_SOURCE; the checks below leave out the rest, which targets x86
# or ELF.
if(WIN32)
  set(hardening_flags -fstack-protector-strong)
  target_link_options(build_flags INTERFACE -fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va
    -Wl,--nxcompat)
else()
  set(hardening_flags -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  if(IMAGE_STATIC)
    target_compile_options(build_flags INTERFACE -fPIE)
  else()
    check_pie_supported()
    set_property(TARGET build_flags PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
  endif()
  # Mach-O has no relro to ask for: its linker puts what is bound at load
  # in a segment dyld makes read-only, and every macOS program is PIE.
  if(NOT APPLE)
    target_link_options(build_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
  endif()
endif()
# Each is judged as the build will take it: a flag the target cannot use is
# only a warning to some compilers (clang and zig for
# -fstack-clash-protection on macOS), and an error under -Werror.
if(IMAGE_WARNINGS_AS_ERRORS)
  set(CMAKE_REQUIRED_FLAGS -Werror)
endif()
foreach(flag IN LISTS hardening_flags)
  string(MAKE_C_IDENTIFIER "have${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag}_cxx)
  check_c_compiler_flag(${flag} ${have_flag}_c)
  if(${have_flag}_cxx AND ${have_flag}_c)
    target_compile_options(build_flags INTERFACE ${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

# _FORTIFY_SOURCE works only in an optimised build, and is left out of Debug
# and sanitized builds, where it would hide what they are for. Flags that
# set it already keep their own. Each configuration is judged by the flags
# it compiles with, so a multi-config generator gets it where it belongs.
if(CMAKE_CONFIGURATION_TYPES)
  set(configurations ${CMAKE_CONFIGURATION_TYPES})
else()
  set(configurations ${CMAKE_BUILD_TYPE})
endif()
set(fortified_configurations)
set(debug_information_configurations)
foreach(configuration IN LISTS configurations)
  string(TOUPPER "${configuration}" upper)
  set(given_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}} $ENV{CPPFLAGS} ")
  if(NOT IMAGE_SANITIZE AND NOT upper STREQUAL "DEBUG" AND NOT given_flags MATCHES "_FORTIFY_SOURCE"
     AND given_flags MATCHES " -O([1-3sz]|fast)? ")
    list(APPEND fortified_configurations ${configuration})
  endif()
  if(given_flags MATCHES " -g[0-9]? ")
    list(APPEND debug_information_configurations ${configuration})
  endif()
endforeach()
if(fortified_configurations)
  list(JOIN fortified_configurations "," fortified)
  target_compile_definitions(build_flags INTERFACE $<$<CONFIG:${fortified}>:_FORTIFY_SOURCE=2>)
endif()

# Neither the source nor the build folder is recorded in what is built, so
# that a build in another folder gives the same bytes.
target_compile_options(build_flags INTERFACE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

# Debian 12's valgrind cannot read all of the DWARF 5 that clang 14 writes,
# and says so on standard error of every program it runs: a clang build with
# debug information writes DWARF 4.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND debug_information_configurations)
  list(JOIN debug_information_configurations "," with_debug_information)
  target_compile_options(build_flags INTERFACE $<$<CONFIG:${with_debug_information}>:-gdwarf-4>)
endif()
