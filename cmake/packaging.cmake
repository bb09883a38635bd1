# packaging.cmake: how cpack packs what CMakeLists.txt installs: the Debian
# package of a Linux build, the RPM (cpack -G RPM), the static build's TGZ,
# Windows' ZIP and macOS's TGZ, and the package target that makes the one a
# build is for. Debian's tools are asked for only when a .deb is made.

# The package is the same to the byte wherever and whenever it is built: its
# time stamps are those of SOURCE_DATE_EPOCH, by default the time of the
# last commit, and its folders are 0755 whatever the packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/folder_modes.cmake)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PACKAGE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE PACKAGE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Image Builder Maintainers <maintainers@image-builder.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and check boot images for firmware binaries")
set(CPACK_PACKAGE_DESCRIPTION "image_builder puts a 16-byte header, holding the total length and a
32-bit additive checksum, in front of a raw firmware binary of at most
16368 bytes, making a boot image of at most 16 KiB to flash.
image_inspect reads such an image back, shows its header and checks
its length and checksum. The C header image_builder/image_check.h
does the same check on the board, and a CMake package and a
pkg-config file bring both into a firmware build.")
set(CPACK_STRIP_FILES ON)
# The RPM, for cpack -G RPM: the same summary and description as the Debian
# package, and no folder that the system's own packages own.
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/man/man3
  /usr/share/doc /usr/share/cmake /usr/share/pkgconfig /usr/share/scons /usr/share/scons/site_scons
  /usr/share/scons/site_scons/site_tools)
set(CPACK_PACKAGE_VENDOR "Image Builder Maintainers")
# rpmbuild's links under /usr/lib/.build-id would own a folder of the
# system's and clash with any other package of the same binaries.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _build_id_links none")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Debian's tools that a .deb of this build needs, which
# cpack_project_config.cmake looks for when cpack makes one: nothing else
# needs them, so a host without them configures, builds and makes the other
# packages.
set(DEBIAN_PACKAGE_TOOLS)
set(TARGET_GNU_TYPE)
if(IMAGE_STATIC)
  # An archive for any Linux, unpacked anywhere: bin/, the header, the CMake
  # package and the pkg-config file (each naming the rest relative to
  # itself), the pages and LICENSE. The Debian package stays dynamic, as
  # Debian wants.
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER ${CMAKE_SYSTEM_PROCESSOR} processor)
  set(CPACK_PACKAGE_FILE_NAME ${PACKAGE_NAME}-${PROJECT_VERSION}-linux-${processor})
elseif(WIN32)
  # A ZIP as Windows users unpack it: bin/, include/, the CMake package, the
  # pages as text, README.txt and LICENSE under one folder named after the
  # package, its text files with Windows' line ends.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PACKAGE_NAME}-${PROJECT_VERSION}-windows-x86_64)
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows/crlf_line_ends.cmake)
elseif(APPLE)
  # An archive of the install, for a prefix such as /usr/local or Homebrew's.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME ${PACKAGE_NAME}-${PROJECT_VERSION}-macos-${CMAKE_SYSTEM_PROCESSOR})
elseif(CMAKE_CROSSCOMPILING)
  # The package is for the target: its Debian architecture from the
  # compiler's GNU type. dpkg-shlibdeps knows only the build machine's own
  # libraries, so the dependency is given: the commands need the C library
  # alone, and its newest symbol they use is from glibc 2.34 on every
  # architecture (__libc_start_main); CI checks the binaries against it.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE TARGET_GNU_TYPE
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(DEBIAN_PACKAGE_TOOLS dpkg-architecture)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
else()
  set(DEBIAN_PACKAGE_TOOLS dpkg dpkg-shlibdeps)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(NOT WIN32 AND NOT APPLE AND NOT IMAGE_STATIC)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
configure_file(packaging/cpack_project_config.cmake.in ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake
  @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake)

# The package target is the project's own, not CPack's: CPack's would pack
# under the umask of whoever builds, and the archive's members keep the
# modes of the files cpack writes, so this one packs under umask 022. Its
# configuration is written under a name of its own, since a CPackConfig.cmake
# present in the build folder when the project is configured makes CMake
# add its own package target; the copy that cpack run by hand in the build
# folder reads is made when the project is built, and one left by an
# earlier configuration is removed.
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackSourceConfig.cmake)
# include(CPack) leaves CPACK_GENERATOR naming the source package's.
set(package_generator ${CPACK_GENERATOR})
include(CPack)
file(REMOVE ${PROJECT_BINARY_DIR}/CPackConfig.cmake ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)
add_custom_target(package
  COMMAND sh -c "umask 022 && exec \"$0\" --config \"$1\"" ${CMAKE_CPACK_COMMAND} ${CPACK_OUTPUT_CONFIG_FILE}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  DEPENDS image_builder image_inspect manual_pages package_changelog
  COMMENT "Making the ${package_generator} package"
  VERBATIM)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${CPACK_OUTPUT_CONFIG_FILE} ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  DEPENDS ${CPACK_OUTPUT_CONFIG_FILE}
  VERBATIM)
add_custom_target(cpack_configuration ALL DEPENDS ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
