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
  # The slot check runs at build time, as a script beside this file.
  set(check_slot ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/image_builder_check_slot.cmake)
  set(outputs ${image_OUTPUT})

  # Whatever a failed build leaves must not pass for a sound image: the
  # image and HEX of an earlier build are removed before the new ones are
  # made, and an image too large for its slot is removed before its HEX is
  # made.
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
    # The binary input's one section is .data. Moving the section alone
    # leaves the start address 0, for which no start record is written;
    # --change-addresses would move it to the header too.
    list(APPEND commands COMMAND ${CMAKE_OBJCOPY} -I binary -O ihex --change-section-address .data+${image_HEX}
      ${image_OUTPUT} ${hex})
  endif()

  # Naming the target as a dependency makes each step run again when it is
  # linked again, and only then.
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${binary_directory}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${binary}
    DEPENDS ${target}
    COMMENT "Extracting the binary of ${target}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${outputs}
    ${commands}
    DEPENDS ${binary} image_builder::image_builder ${check_slot}
    COMMENT "Making the boot image of ${target}"
    VERBATIM)
  add_custom_target(${target}_image ALL DEPENDS ${outputs})
endfunction()

