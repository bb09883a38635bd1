# The flags every build gets on top of the ones it is given: warnings, the
# preprocessor flags CMake would drop, and hardening, whatever the build type.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# On by default, so that the project's own builds and CI stop on a warning; a
# packager whose newer compiler warns of new things turns it off.
option(IMAGE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)
add_compile_options(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
if(IMAGE_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

# CMake takes CFLAGS, CXXFLAGS and LDFLAGS from the environment, but not
# CPPFLAGS. A flag the compiler flags already carry (debhelper folds CPPFLAGS
# into them) is not given twice.
separate_arguments(preprocessor_flags UNIX_COMMAND "$ENV{CPPFLAGS}")
foreach(flag IN LISTS preprocessor_flags)
  string(FIND " ${CMAKE_CXX_FLAGS} " " ${flag} " already_given)
  if(already_given EQUAL -1)
    add_compile_options(${flag})
  endif()
endforeach()

# Hardening. A flag some compilers or targets lack (-fcf-protection is x86's
# alone) is added where the compiler takes it.
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "have${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag}_cxx)
  check_c_compiler_flag(${flag} ${have_flag}_c)
  if(${have_flag}_cxx AND ${have_flag}_c)
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(-Wl,-z,relro -Wl,-z,now)

# _FORTIFY_SOURCE works only in an optimised build, and is left out of Debug
# and sanitized builds, where it would hide what they are for. Flags that
# set it already keep their own.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(given_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} $ENV{CPPFLAGS} ")
if(NOT IMAGE_SANITIZE AND NOT build_type STREQUAL "DEBUG" AND NOT given_flags MATCHES "_FORTIFY_SOURCE"
   AND given_flags MATCHES " -O([1-3sz]|fast)? ")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

# Neither the source nor the build folder is recorded in what is built, so
# that a build in another folder gives the same bytes.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

# Debian 12's valgrind cannot read all of the DWARF 5 that clang 14 writes,
# and says so on standard error of every program it runs: a clang build with
# debug information writes DWARF 4.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND given_flags MATCHES " -g[0-9]? ")
  add_compile_options(-gdwarf-4)
endif()
