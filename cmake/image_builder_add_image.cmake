# image_builder_add_image(<target> [OUTPUT <file>] [HEX <address>] [SLOT_SIZE <bytes>])
#
# After <target> is linked, makes <target>.bin with ${CMAKE_OBJCOPY} -O binary
# and from it the image, by default ${CMAKE_CURRENT_BINARY_DIR}/<target>.img.
# The image is part of `all` and is made again only when the target changes.
# A binary that does not fit an image fails the build with the command's
# message. In a cross build the command runs on the build machine.
#
# HEX <address> also writes the image as Intel HEX at that flash address,
# beside the image with the extension .hex, through the toolchain's objcopy
# (-I binary -O ihex --change-section-address .data+<address>), for flash
# tools that take HEX. It holds no start address: the image begins with its
# header, which a loader that jumped there would run. SLOT_SIZE <bytes> fails the build when the image is larger than the
# slot it is flashed to, with a message that names both sizes, and leaves
# neither image nor HEX behind. Both take 0x-prefixed numbers, or decimal
# ones without a leading zero (which objcopy would read as octal):
#
#   image_builder_add_image(firmware HEX 0x08004000 SLOT_SIZE 0x4000)
#
# With a multi-config generator ("Ninja Multi-Config", Visual Studio, Xcode)
# each configuration makes its own binary, image and HEX, in a folder named
# after it beside the image: build/Debug/firmware.img, build/Release/firmware.img.
#
# A build of <target> that fails leaves no image or HEX of it to flash, at
# whichever step it fails: the compile, the link, objcopy or the image.
# The compile's part is a compiler launcher in front of any the target has
# (ccache, say), for the target's sources and those of the libraries of this
# project it links, so it holds where launchers do: with the Makefile and
# Ninja generators on a host with a POSIX shell, for C and C++ (CMake
# launches no ASM compile), and with "Ninja Multi-Config" from CMake 3.25,
# there only where no checker (clang-tidy, cppcheck) fails the compile first.
function(image_builder_add_image target)
  cmake_parse_arguments(PARSE_ARGV 1 image "" "OUTPUT;HEX;SLOT_SIZE" "")
  if(image_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "image_builder_add_image: unknown arguments: ${image_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "image_builder_add_image: no target named ${target}")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "image_builder_add_image: CMAKE_OBJCOPY is not set; the toolchain names objcopy")
  endif()
  if(image_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "image_builder_add_image: no value given for ${image_KEYWORDS_MISSING_VALUES}")
  endif()
  foreach(keyword HEX SLOT_SIZE)
    # objcopy reads a leading 0 as octal, and math() as decimal: none is taken.
    if(DEFINED image_${keyword} AND NOT image_${keyword} MATCHES "^(0[xX][0-9a-fA-F]+|0|[1-9][0-9]*)$")
      message(FATAL_ERROR "image_builder_add_image: ${keyword} takes a number, not \"${image_${keyword}}\"")
    endif()
  endforeach()
  if(NOT image_OUTPUT)
    set(image_OUTPUT ${target}.img)
  endif()
  cmake_path(ABSOLUTE_PATH image_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  cmake_path(GET image_OUTPUT PARENT_PATH image_directory)
  cmake_path(GET image_OUTPUT FILENAME image_name)
  set(binary_directory ${CMAKE_CURRENT_BINARY_DIR})
  # Each configuration links its own target, so each has its own binary and
  # image; one path for all would hold whichever was built last.
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    string(APPEND image_directory "/$<CONFIG>")
    string(APPEND binary_directory "/$<CONFIG>")
    set(image_OUTPUT ${image_directory}/${image_name})
  endif()
  set(binary ${binary_directory}/${target}.bin)
  # The slot check and the HEX run at build time, as scripts beside this file.
  set(check_slot ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/image_builder_check_slot.cmake)
  set(make_hex ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/image_builder_make_hex.cmake)
  set(outputs ${image_OUTPUT})

  # Whatever a failed build leaves must not pass for a sound image: the
  # image and HEX of an earlier build are removed before the new ones are
  # made, an image too large for its slot is removed before its HEX is
  # made, and one whose HEX could not be written is removed with it.
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${image_directory})
  if(DEFINED image_HEX)
    cmake_path(REPLACE_EXTENSION image_OUTPUT LAST_ONLY .hex OUTPUT_VARIABLE hex)
    list(APPEND outputs ${hex})
  endif()
  # One file cannot be two of the binary, the image and the HEX.
  if(image_OUTPUT STREQUAL binary OR (DEFINED image_HEX AND image_OUTPUT STREQUAL hex))
    message(FATAL_ERROR "image_builder_add_image: OUTPUT ${image_OUTPUT} is also the target's binary or HEX")
  endif()
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -E rm -f ${outputs})
  list(APPEND commands COMMAND image_builder::image_builder ${binary} ${image_OUTPUT})
  if(DEFINED image_SLOT_SIZE)
    math(EXPR slot_size "${image_SLOT_SIZE}")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -D IMAGE=${image_OUTPUT} -D SLOT_SIZE=${slot_size} -P ${check_slot})
  endif()
  if(DEFINED image_HEX)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -D OBJCOPY=${CMAKE_OBJCOPY} -D IMAGE=${image_OUTPUT} -D HEX=${hex}
      -D ADDRESS=${image_HEX} -P ${make_hex})
  endif()

  # Each step of a build that remakes the image removes the earlier image
  # before it runs, so that a step that fails leaves none, and a build with
  # nothing to do removes nothing. A compile runs through a launcher that
  # removes it first and then runs the compiler (or the launcher the
  # target had) as given.
  set(remove_outputs)
  set(position 0)
  foreach(output IN LISTS outputs)
    math(EXPR position "${position} + 1")
    string(APPEND remove_outputs " \"\$${position}\"")
  endforeach()
  # A multi-config generator's paths name $<CONFIG>, which a launcher takes
  # from CMake 3.25 on.
  if(CMAKE_HOST_UNIX AND CMAKE_GENERATOR MATCHES "Makefiles|Ninja"
      AND (NOT multi_config OR CMAKE_VERSION VERSION_GREATER_EQUAL 3.25))
    set(remove_first sh -c "rm -f --${remove_outputs} && shift ${position} && exec \"\$@\"" image_builder_add_image
      ${outputs})
    # A library the target links compiles as part of its build too, and may
    # be declared after this call, as may a launcher: both are looked at
    # once the whole project is read.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [==[${CMAKE_SOURCE_DIR}]==]
      CALL image_builder_remove_image_first [==[${target}]==] [==[${remove_first}]==] [==[${multi_config}]==])")
  endif()
  add_custom_command(TARGET ${target} PRE_LINK
    COMMAND ${CMAKE_COMMAND} -E rm -f ${outputs}
    VERBATIM)

  # Naming the target as a dependency makes each step run again when it is
  # linked again, and only then.
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${binary_directory}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${outputs}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${binary}
    DEPENDS ${target}
    COMMENT "Extracting the binary of ${target}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${outputs}
    ${commands}
    DEPENDS ${binary} image_builder::image_builder ${check_slot} ${make_hex}
    COMMENT "Making the boot image of ${target}"
    VERBATIM)
  add_custom_target(${target}_image ALL DEPENDS ${outputs})
endfunction()

# Run once the project is read: puts remove_first, a command that removes an
# image and then runs the rest of its command line, in front of each compile
# of <target> and of the libraries of this project it links, directly or
# through others, ahead of the launcher each has.
function(image_builder_remove_image_first target remove_first multi_config)
  set(waiting ${target})
  set(seen)
  while(waiting)
    list(POP_FRONT waiting current)
    # A static library's own libraries are named so in its interface.
    if(current MATCHES "^\\$<LINK_ONLY:([^<>]+)>$")
      set(current ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET "${current}")
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    get_target_property(imported ${current} IMPORTED)
    # Not IN_LIST, which a project that requires CMake before 3.3 lacks.
    list(FIND seen ${current} position)
    if(imported OR NOT position EQUAL -1)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      foreach(language C CXX)
        get_target_property(launcher ${current} ${language}_COMPILER_LAUNCHER)
        if(NOT launcher)
          set(launcher)
        endif()
        set_property(TARGET ${current} PROPERTY ${language}_COMPILER_LAUNCHER ${remove_first} ${launcher})
        # CMake runs a target's checkers before its launcher, and one that
        # fails (clang-tidy on a compile error, cppcheck with
        # --error-exitcode) ends the compile there: each removes it too. A
        # checker's command takes no $<CONFIG> in CMake 3.25.
        foreach(checker CLANG_TIDY CPPCHECK CPPLINT INCLUDE_WHAT_YOU_USE)
          get_target_property(command ${current} ${language}_${checker})
          if(command AND NOT multi_config)
            set_property(TARGET ${current} PROPERTY ${language}_${checker} ${remove_first} ${command})
          endif()
        endforeach()
      endforeach()
      get_target_property(libraries ${current} LINK_LIBRARIES)
      if(libraries)
        list(APPEND waiting ${libraries})
      endif()
    endif()
    get_target_property(libraries ${current} INTERFACE_LINK_LIBRARIES)
    if(libraries)
      list(APPEND waiting ${libraries})
    endif()
  endwhile()
endfunction()
