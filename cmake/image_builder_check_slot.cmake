# Run by image_builder_add_image at build time, after the image is made:
# cmake -D IMAGE=<image> -D SLOT_SIZE=<bytes> -P image_builder_check_slot.cmake
# An image larger than its slot is removed, so that nothing flashes it.
file(SIZE "${IMAGE}" image_size)
if(image_size GREATER SLOT_SIZE)
  file(REMOVE "${IMAGE}")
  cmake_path(GET IMAGE FILENAME image_name)
  message(FATAL_ERROR "${image_name} is ${image_size} bytes, larger than its slot of ${SLOT_SIZE} bytes")
endif()
