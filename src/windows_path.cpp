// Making a path as the command line gives it the full, prefixed UTF-16 path
// of the wide calls.
#include "windows_path.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Makes a UTF-8 path absolute UTF-16 in three steps: conversion, resolution by the system, then a
// prefix chosen by how the resolved text begins. The helpers compare beginnings and append within
// the fixed buffer size.
bool starts_with(const wchar_t* text, const wchar_t* start)
{
    while (*start != L'\0')
        if (*text++ != *start++)
            return false;
    return true;
}

bool append_to_path(wchar_t (&text)[WINDOWS_PATH_SIZE], std::size_t& length, const wchar_t* more)
{
    while (*more != L'\0') {
        if (length + 1 >= WINDOWS_PATH_SIZE)
            return false;
        text[length++] = *more++;
    }
    text[length] = L'\0';
    return true;
}

namespace {

// WTF-8, as command_line.hpp gives a path, made UTF-16: UTF-8 in its
// shortest form, with a surrogate's own three bytes taken as that code unit.
// False for anything else, or a path longer than the calls take.
bool from_wtf8(const char* path, wchar_t (&out)[WINDOWS_PATH_SIZE])
{
    std::size_t length = 0;
    const auto* byte = reinterpret_cast<const unsigned char*>(path);
    while (*byte != 0) {
        unsigned long point = *byte;
        int following = 0;
        unsigned long smallest = 0;
        if (point >= 0xF0 && point <= 0xF4) {
            following = 3;
            smallest = 0x10000;
            point &= 0x07;
        } else if (point >= 0xE0) {
            following = point <= 0xEF ? 2 : -1;
            smallest = 0x800;
            point &= 0x0F;
        } else if (point >= 0xC2) {
            following = 1;
            smallest = 0x80;
            point &= 0x1F;
        } else if (point >= 0x80) {
            following = -1;
        }
        if (following < 0)
            return false;
        ++byte;
        for (int count = 0; count < following; ++count, ++byte) {
            if ((*byte & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (*byte & 0x3FU);
        }
        if (point < smallest || point > 0x10FFFF)
            return false;
        std::size_t units = point >= 0x10000 ? 2 : 1;
        if (length + units >= WINDOWS_PATH_SIZE)
            return false;
        if (units == 2) {
            out[length++] = static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
            out[length++] = static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out[length++] = static_cast<wchar_t>(point);
        }
    }
    out[length] = L'\0';
    return true;
}

} // namespace

bool windows_long_path(const char* path, wchar_t (&full)[WINDOWS_PATH_SIZE])
{
    static wchar_t given[WINDOWS_PATH_SIZE];
    static wchar_t resolved[WINDOWS_PATH_SIZE];
    if (!from_wtf8(path, given))
        return false;
    std::size_t full_length = 0;
    // The prefix tells the calls to take the rest as it is spelt: no dot or
    // ".." is taken out, no trailing dot or space dropped, no slash turned.
    if (starts_with(given, L"\\\\?\\"))
        return append_to_path(full, full_length, given);
    DWORD length = GetFullPathNameW(given, WINDOWS_PATH_SIZE, resolved, nullptr);
    if (length == 0 || length >= WINDOWS_PATH_SIZE)
        return false;
    if (starts_with(resolved, L"\\\\?\\") || starts_with(resolved, L"\\\\.\\"))
        return append_to_path(full, full_length, resolved);
    if (starts_with(resolved, L"\\\\"))
        return append_to_path(full, full_length, L"\\\\?\\UNC\\") &&
               append_to_path(full, full_length, resolved + 2);
    return append_to_path(full, full_length, L"\\\\?\\") && append_to_path(full, full_length, resolved);
}
