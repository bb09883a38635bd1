#!/usr/bin/env python3
"""Makes every image the tests, the fuzzer's seeds and the samples hold, from
the layout alone and not with the commands under test: a header of four
little-endian 32-bit words (total_length, 0, the sum of the payload bytes each
taken as 0 to 255, 0) in front of the payload.

    python3 tests/make_test_images.py [--check] [REPOSITORY]

writes them into the repository, by default the one this script is in. With
--check it writes nothing and compares each with the file checked in, byte for
byte, and fails on a difference, a missing file, or an image in those folders
that it does not make. The one input is samples/payload.bin, the sample
firmware binary that the documentation quotes; the other payloads are made
here.
"""

import pathlib
import struct
import sys

HEADER_WORDS = "<4I"
IMAGE_FOLDERS = ["tests/image_check/images", "tests/fuzz/corpus", "samples"]


def image_of(payload):
    return struct.pack(HEADER_WORDS, 16 + len(payload), 0, sum(payload), 0) + payload


def with_word(image, index, word):
    """The image with header word `index` (0 to 3) replaced."""
    offset = 4 * index
    return image[:offset] + struct.pack("<I", word) + image[offset + 4 :]


def with_byte(image, offset, value):
    return image[:offset] + bytes([value]) + image[offset + 1 :]


def pattern(size):
    """Every byte value turns up, 0x80 and above among them."""
    return bytes((index * 37 + 11) % 256 for index in range(size))


def noise(size, seed):
    """Bytes with no pattern, the same on every run: xorshift32."""
    state = seed
    result = bytearray()
    for _ in range(size):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        result.append(state & 0xFF)
    return bytes(result)


def images(repository):
    sample = (repository / "samples/payload.bin").read_bytes()
    sample_image = image_of(sample)
    full = image_of(noise(16368, 0x1D4200))
    abc = image_of(b"abc")
    sound = image_of(pattern(300))
    return {
        "tests/image_check/images/empty.img": image_of(b""),
        "tests/image_check/images/abc.img": abc,
        "tests/image_check/images/full.img": full,
        "tests/image_check/images/pattern_300.img": sound,
        "tests/image_check/images/too_short.img": abc[:15],
        "tests/image_check/images/too_long.img": full + b"\0",
        "tests/image_check/images/length_mismatch_truncated.img": sound[:-1],
        "tests/image_check/images/length_mismatch_extended.img": sound + b"\0",
        "tests/image_check/images/length_mismatch_field_past_limit.img": with_word(sound, 0, 16385),
        "tests/image_check/images/reserved_not_zero.img": with_word(sound, 3, 0x100),
        # Payload byte 20 changed, the header left as it was.
        "tests/image_check/images/checksum_mismatch.img": with_byte(sound, 16 + 20, sound[16 + 20] ^ 0x40),
        "tests/fuzz/corpus/sample.img": sample_image,
        "tests/fuzz/corpus/checksum_damaged.img": with_byte(sample_image, 8, 0),
        "tests/fuzz/corpus/random_200.img": image_of(noise(200, 0x6671)),
        # The sample's image with payload byte 100 one higher, as
        # image_inspect(1) shows it.
        "samples/damaged.img": with_byte(sample_image, 16 + 100, sample_image[16 + 100] + 1),
    }


USAGE = "usage: make_test_images.py [--check] [REPOSITORY]"


def main(arguments):
    check = "--check" in arguments
    rest = [argument for argument in arguments if argument != "--check"]
    if len(rest) > 1 or any(argument.startswith("-") for argument in rest):
        print(USAGE, file=sys.stderr)
        return 2
    repository = pathlib.Path(rest[0] if rest else pathlib.Path(__file__).resolve().parent.parent)
    made = images(repository)
    if not check:
        for name, content in made.items():
            (repository / name).write_bytes(content)
        print(f"made {len(made)} images")
        return 0
    faults = []
    for name, content in made.items():
        path = repository / name
        if not path.exists():
            faults.append(f"{name}: missing")
        elif path.read_bytes() != content:
            faults.append(f"{name}: not what the layout makes (run python3 tests/make_test_images.py)")
    for folder in IMAGE_FOLDERS:
        for path in sorted((repository / folder).glob("*.img")):
            name = path.relative_to(repository).as_posix()
            if name not in made:
                faults.append(f"{name}: an image no script makes")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"the {len(made)} checked-in images are what the layout makes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
