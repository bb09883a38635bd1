// Every message image_builder prints. Its tests and its manual page write
// them out again on purpose: a message changed here must fail them.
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
