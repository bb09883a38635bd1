// Every line image_inspect prints. Its tests and its manual page write them
// out again on purpose: a line changed here must fail them.
#pragma once

inline constexpr const char* INSPECT_USAGE_FORMAT = "usage:%s <image file>\n";
inline constexpr const char* INSPECT_HELP =
    "prints a boot image's header and judges it: status 0 sound, 1 not sound, 255 not judged\n";
inline constexpr const char* INSPECT_VERSION_FORMAT = "image_inspect %s\n";
inline constexpr const char* INSPECT_NAME_WHEN_UNNAMED = "image_inspect";
inline constexpr const char* MESSAGE_IMAGE_NOT_OPENED = "image file fopen error\n";
inline constexpr const char* MESSAGE_IMAGE_TOO_SHORT = "image file too short\n";
inline constexpr const char* MESSAGE_IMAGE_TOO_LONG = "image file too long\n";
inline constexpr const char* MESSAGE_IMAGE_SHORT_READ = "fread image error\n";
inline constexpr const char* INSPECT_HEADER_FORMAT =
    "total_length: %u\nreserved0: 0x%08x\nchecksum: 0x%08x\nreserved1: 0x%08x\npayload: %zu bytes\n";
inline constexpr const char* MESSAGE_LENGTH_MISMATCH = "total_length does not match the file size\n";
inline constexpr const char* MESSAGE_RESERVED_NOT_ZERO = "reserved word not zero\n";
inline constexpr const char* CHECKSUM_MISMATCH_FORMAT = "checksum mismatch: payload sums to 0x%08x\n";
inline constexpr const char* MESSAGE_IMAGE_OK = "image ok\n";
// On standard error, after the report, which it leaves as it is.
inline constexpr const char* NOTE_ELF_PAYLOAD =
    "note: the payload is an ELF file, not objcopy -O binary's output\n";
