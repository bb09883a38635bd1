// Every line the commands print, written out byte for byte as a user sees
// it, for all the tests to share: written here again rather than taken from
// the program, so that a line changed there fails them.
#pragma once

// image_builder's; the destination's message has no line end.
inline constexpr const char* SOURCE_NOT_OPENED = "source file fopen error\n";
inline constexpr const char* SOURCE_TOO_LONG = "source bin is  > 16kByte\n";
inline constexpr const char* SOURCE_SHORT_READ = "fread source bin error\n";
inline constexpr const char* BUFFER_NOT_OBTAINED = "malloc buffer error\n";
inline constexpr const char* DESTINATION_NOT_OPENED = "fopen file error";
inline constexpr const char* DESTINATION_WRITE = "file fwrite error\n";

// image_inspect's.
inline constexpr const char* IMAGE_OK = "image ok\n";
inline constexpr const char* LENGTH_MISMATCH = "total_length does not match the file size\n";
inline constexpr const char* RESERVED_NOT_ZERO = "reserved word not zero\n";
inline constexpr const char* IMAGE_NOT_OPENED = "image file fopen error\n";
inline constexpr const char* IMAGE_TOO_SHORT = "image file too short\n";
inline constexpr const char* IMAGE_TOO_LONG = "image file too long\n";
inline constexpr const char* IMAGE_SHORT_READ = "fread image error\n";
