# Read by ctest before it runs a test: names the destination tests this host
# skips, each with its reason, where ctest shows it (it shows nothing of a
# test that skips itself). Each destination program says which of its own,
# asked by IMAGE_TESTS_LIST_SKIPS, running none.
foreach(program IN LISTS DESTINATION_TESTS)
  if(EXISTS "${program}")
    execute_process(COMMAND "${CMAKE_PROGRAM}" -E env IMAGE_TESTS_LIST_SKIPS=1 ${TEST_EMULATOR} "${program}"
      OUTPUT_QUIET ERROR_VARIABLE skipped_here ERROR_STRIP_TRAILING_WHITESPACE)
    if(skipped_here)
      message("${skipped_here}")
    endif()
  endif()
endforeach()
