# shellcheck shell=bash
# What the .ci/check_* scripts share, sourced by each that needs it: the
# check that an image is sound, and the firmware fixture whose flash holds
# exactly "abc", with its image and HEX written out, and an objcopy that
# fails the step it is told to.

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
