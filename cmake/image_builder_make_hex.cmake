# Run by image_builder_add_image at build time, after the image is made:
# cmake -D OBJCOPY=<objcopy> -D IMAGE=<image> -D HEX=<hex> -D ADDRESS=<address> -P image_builder_make_hex.cmake
# Writes the image as Intel HEX at the address. When objcopy fails, the
# image goes with whatever HEX it left: a failed build leaves neither.
#
# The binary input's one section is .data. Moving the section alone leaves
# the start address 0, for which no start record is written;
# --change-addresses would move it to the header too.
execute_process(
  COMMAND "${OBJCOPY}" -I binary -O ihex --change-section-address .data+${ADDRESS} "${IMAGE}" "${HEX}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${IMAGE}" "${HEX}")
  cmake_path(GET HEX FILENAME hex_name)
  message(FATAL_ERROR "${hex_name} could not be written: ${OBJCOPY} ended with ${result}")
endif()
