// Every message image_builder prints, in one place so that its tests and its
// manual page quote the same bytes the program writes.
#pragma once

inline constexpr const char* BUILDER_USAGE_FORMAT = "usage:%s <source file> <destination file>\n";
inline constexpr const char* BUILDER_NAME_WHEN_UNNAMED = "image_builder";
inline constexpr const char* MESSAGE_BUFFER_NOT_OBTAINED = "malloc buffer error\n";
inline constexpr const char* MESSAGE_SOURCE_NOT_OPENED = "source file fopen error\n";
inline constexpr const char* MESSAGE_SOURCE_TOO_LONG = "source bin is  > 16kByte\n";
inline constexpr const char* MESSAGE_SOURCE_SHORT_READ = "fread source bin error\n";
// The one message without a line break: callers may rely on it.
inline constexpr const char* MESSAGE_DESTINATION_NOT_OPENED = "fopen file error";
inline constexpr const char* MESSAGE_DESTINATION_WRITE = "file fwrite error\n";

// Every message above, for the tests that check the manual page lists them.
inline constexpr const char* BUILDER_MESSAGES[] = {
    BUILDER_USAGE_FORMAT,      MESSAGE_BUFFER_NOT_OBTAINED, MESSAGE_SOURCE_NOT_OPENED,
    MESSAGE_SOURCE_TOO_LONG,   MESSAGE_SOURCE_SHORT_READ,   MESSAGE_DESTINATION_NOT_OPENED,
    MESSAGE_DESTINATION_WRITE,
};
