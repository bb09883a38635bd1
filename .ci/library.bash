# shellcheck shell=bash
# What .ci/run and the .ci/check_* scripts share, sourced by each that needs
# it: the architectures, a logged build, the tests another build leaves out,
# the checks of images and builds, and the firmware fixture whose flash holds
# exactly "abc", with an objcopy that fails the step it is told to.

REPOSITORY=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# How many jobs a build or a test run takes at a time: JOBS, or every core.
JOBS=${JOBS:-$(nproc)}
# A scratch folder, $scratch, removed however the script ends.
make_scratch() { scratch=$(mktemp -d) && trap 'rm -rf "$scratch"' EXIT; }

# The GNU triplets of the Linux architectures the project is built and
# tested for, each with its toolchain file cmake/toolchains/TRIPLET.cmake.
ARCHITECTURES=(s390x-linux-gnu arm-linux-gnueabihf aarch64-linux-gnu i686-linux-gnu powerpc64le-linux-gnu
    riscv64-linux-gnu mips64el-linux-gnuabi64 arm-linux-gnueabi)
# The processor qemu runs an architecture's programs as, as its toolchain
# file names it; nothing for one the host runs itself.
qemu_processor() { # triplet
    sed -n 's/^set(QEMU_PROCESSOR \(.*\))$/\1/p' "$REPOSITORY/cmake/toolchains/$1.cmake"
}

# The project configured into the folder with the options given and built:
# what both print goes to FOLDER.log, shown when either fails.
configure_and_build() { # build folder, then cmake's options
    cmake -S "$REPOSITORY" -B "$1" "${@:2}" >"$1.log" 2>&1 && cmake --build "$1" -j "$JOBS" >>"$1.log" 2>&1 ||
        { cat "$1.log"; return 1; }
}
# The version the build folder's CMake has for the project.
project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"; }

# The labels of the tests another build of the commands leaves out: the
# cases again under memcheck, and the firmware's header, which no build of
# the commands changes; the project's own build runs them.
OTHER_BUILD_LEAVES_OUT='memcheck|firmware'
# ctest's report less its line for each test started and passed.
without_progress() { grep -v '^ *Start\|^ *[0-9]*/[0-9]* Test'; }

# The flags of a Debian package's build (dpkg-buildflags, hardening=+all),
# CPPFLAGS folded into CFLAGS and CXXFLAGS as debhelper folds them, exported.
export_debian_flags() {
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) && CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS" &&
        CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS" && LDFLAGS=$(dpkg-buildflags --get LDFLAGS) &&
        export CPPFLAGS CFLAGS CXXFLAGS LDFLAGS
}

# What the command prints for a source larger than an image holds.
TOO_LARGE_MESSAGE="source bin is  > 16kByte"
# A host program that includes the header and calls the check.
HOST_PROGRAM='#include <image_builder/image_check.h>
int main(void) { return image_check("", 0) == IMAGE_CHECK_TOO_SHORT ? 0 : 1; }'
# The include flag pkg-config gives for the package, less its last blank.
package_cflags() { local flags && flags=$(pkg-config --cflags image_builder) && echo "${flags% }"; }
# The files of a package's TGZ, below its top folder, in order, a blank after each.
files_in_archive() { tar -tzf "$1" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort | tr '\n' ' '; }

# The words of the command that inspects, then the image: its report and
# anything on standard error (a note of an ELF payload) must end in
# "image ok", and are shown when they do not.
expect_sound_image() {
    local report
    if ! report=$("$@" 2>&1) || [ "${report##*$'\n'}" != "image ok" ]; then
        printf '%s\n' "$report" >&2
        echo "${!#} is not a sound image" >&2
        return 1
    fi
}

# The images of "abc" and of 16368 random bytes made in the folder by the
# command given (run there, with the source's and the image's names) are
# those of the native build's image_builder, to the byte.
expect_native_images() { # native build, folder, the images' name, then the command
    local native=$1 folder=$2 name=$3 payload
    shift 3
    printf abc >"$folder/abc.bin" && head -c 16368 /dev/urandom >"$folder/full.bin" || return 1
    for payload in abc full; do
        "$native/image_builder" "$folder/$payload.bin" "$folder/$payload.native.img" &&
            (cd "$folder" && "$@" "$payload.bin" "$payload.$name.img") &&
            cmp "$folder/$payload.native.img" "$folder/$payload.$name.img" || return 1
    done
    echo "$name: the images of abc and of 16368 random bytes match the native ones"
}
# The command given fails, what it prints going to the log; where it passes
# the log is shown, with what that means.
expect_to_fail() { # log, what its passing means, then the command
    if "${@:3}" >"$1" 2>&1; then cat "$1"; echo "$2" >&2; return 1; fi
}
# A build of a firmware too large for an image fails with the command's
# message in its log, and leaves no image.
expect_too_large() { # the build's log, the image it would make, then the build's command
    expect_to_fail "$1" "a firmware too large for an image built" "${@:3}" || return 1
    grep -qx "$TOO_LARGE_MESSAGE" "$1" || { cat "$1"; echo "$1 holds no line: $TOO_LARGE_MESSAGE" >&2; return 1; }
    [ ! -e "$2" ] || { echo "a build failed for a firmware too large left $2 to flash" >&2; return 1; }
}

bytes_of() { od -An -tx1 -v "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
expect_bytes() { # file, its bytes in hex
    [ "$(bytes_of "$1")" = "$2" ] || { echo "$1 holds $(bytes_of "$1"), not $2" >&2; return 1; }
}
expect_text() { # file, its lines, whatever their line ends
    if [ "$(tr -d '\r' <"$1")" != "$2" ]; then
        { echo "$1 holds:" && cat "$1"; } >&2
        return 1
    fi
}

# A program whose flash holds the bytes given to the linker script's BYTE()
# commands, and nothing else.
linker_script() { # the BYTE() commands of what the program flashes
    printf 'ENTRY(entry)\nSECTIONS\n{\n  .text : { %s }\n  /DISCARD/ : { *(*) }\n}\n' "$1"
}
ABC_FLASH="BYTE(0x61) BYTE(0x62) BYTE(0x63)"
ABC_IMAGE="13 00 00 00 00 00 00 00 26 01 00 00 00 00 00 00 61 62 63"
# At 0x08004000: no start address record, which would point at the header.
ABC_HEX=':020000040800F2
:104000001300000000000000260100000000000076
:0340100061626387
:00000001FF'

# Writes an objcopy at the path given that runs the machine's objcopy but
# fails the step the file beside it, broken_step, names: "binary" for the
# binary's extraction (-O binary), "hex" for the image's HEX (-I binary).
write_failing_objcopy() { # path
    cat >"$1" <<OBJCOPY
#!/bin/sh
case "\$(cat "$(dirname "$1")/broken_step" 2>/dev/null)/\$1" in
    binary/-O | hex/-I) echo "objcopy broken on purpose" >&2; exit 1 ;;
esac
exec objcopy "\$@"
OBJCOPY
    chmod +x "$1"
}
