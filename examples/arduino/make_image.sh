# shellcheck shell=sh
# Run by the hook in platform.local.txt, after the builder's objcopy, as
#   sh make_image.sh IMAGE_BUILDER OBJCOPY BUILD/SKETCH.ino.elf
# Makes SKETCH.bin, the flash contents of the sketch (.text and .data, what
# the .hex holds), and from it SKETCH.img, both beside the .elf.
# The builder shows a hook's standard error and drops its standard output,
# where image_builder says why it failed: here that goes to standard error,
# after a line that names this step and the binary, since the builder shows
# only the message and its own "exit status".
# A failed build leaves no image that could be taken for this sketch's.
set -u
image_builder=$1
objcopy=$2
elf=$3
sketch=${elf%.elf}
sketch=${sketch%.ino}
sketch=${sketch%.pde}
rm -f "$sketch.img" || exit 1
"$objcopy" -O binary -j .text -j .data "$elf" "$sketch.bin" || exit 1
message=$("$image_builder" "$sketch.bin" "$sketch.img")
status=$?
if [ "$status" -ne 0 ]; then
    printf 'boot image step: %s could not make %s.img of %s.bin:\n' "$image_builder" "${sketch##*/}" "$sketch" >&2
fi
[ -z "$message" ] || printf '%s\n' "$message" >&2
exit "$status"
