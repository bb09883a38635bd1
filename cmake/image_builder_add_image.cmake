# image_builder_add_image(<target> [OUTPUT <file>])
#
# After <target> is linked, makes <target>.bin with ${CMAKE_OBJCOPY} -O binary
# and from it the image, by default ${CMAKE_CURRENT_BINARY_DIR}/<target>.img.
# The image is part of `all` and is made again only when the target changes.
# A binary that does not fit an image fails the build with the command's
# message. In a cross build the command runs on the build machine.
function(image_builder_add_image target)
  cmake_parse_arguments(PARSE_ARGV 1 image "" "OUTPUT" "")
  if(image_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "image_builder_add_image: unknown arguments: ${image_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "image_builder_add_image: no target named ${target}")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "image_builder_add_image: CMAKE_OBJCOPY is not set; the toolchain names objcopy")
  endif()
  if(NOT image_OUTPUT)
    set(image_OUTPUT ${target}.img)
  endif()
  cmake_path(ABSOLUTE_PATH image_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${target}.bin)
  # The command creates the image but not the folder it goes in.
  cmake_path(GET image_OUTPUT PARENT_PATH image_directory)
  file(MAKE_DIRECTORY ${image_directory})

  # Naming the target as a dependency makes each step run again when it is
  # linked again, and only then.
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${binary}
    DEPENDS ${target}
    COMMENT "Extracting the binary of ${target}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${image_OUTPUT}
    COMMAND image_builder::image_builder ${binary} ${image_OUTPUT}
    DEPENDS ${binary} image_builder::image_builder
    COMMENT "Making the boot image of ${target}"
    VERBATIM)
  add_custom_target(${target}_image ALL DEPENDS ${image_OUTPUT})
endfunction()
