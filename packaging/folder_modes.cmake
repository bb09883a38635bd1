# Run by cpack on the files it is about to pack, for every kind of package:
# the install made their folders with mkdir, which the umask cuts, so a
# packager's umask 077 would ship 0700 folders that only root may enter.
# Every folder is 0755, as the installed files' modes are fixed already.
# Links are not followed into (policy CMP0009).
cmake_policy(VERSION 3.25)
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
    file(CHMOD ${entry} DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()
