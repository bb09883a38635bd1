# Run by cpack on the files it is about to pack into the Windows ZIP: gives
# every text file CRLF line ends, which Notepad and every Windows tool read.
# CMake, pkg-config and compilers read either.
file(GLOB_RECURSE text_files LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_DIRECTORY}/*.txt" "${CPACK_TEMPORARY_DIRECTORY}/*.h" "${CPACK_TEMPORARY_DIRECTORY}/*.cmake"
  "${CPACK_TEMPORARY_DIRECTORY}/*.pc" "${CPACK_TEMPORARY_DIRECTORY}/*.py" "${CPACK_TEMPORARY_DIRECTORY}/LICENSE")
if(NOT text_files)
  message(FATAL_ERROR "no text file under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(text_file IN LISTS text_files)
  file(READ ${text_file} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${text_file} "${text}")
endforeach()
