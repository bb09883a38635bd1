// Making a UTF-8 path the full, prefixed UTF-16 path of the wide calls.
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

bool windows_long_path(const char* path, wchar_t (&full)[WINDOWS_PATH_SIZE])
{
    static wchar_t given[WINDOWS_PATH_SIZE];
    static wchar_t resolved[WINDOWS_PATH_SIZE];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, given, WINDOWS_PATH_SIZE) == 0)
        return false;
    DWORD length = GetFullPathNameW(given, WINDOWS_PATH_SIZE, resolved, nullptr);
    if (length == 0 || length >= WINDOWS_PATH_SIZE)
        return false;
    std::size_t full_length = 0;
    if (starts_with(resolved, L"\\\\?\\") || starts_with(resolved, L"\\\\.\\"))
        return append_to_path(full, full_length, resolved);
    // The share's own two backslashes are skipped, so \\host\share becomes \\?\UNC\host\share.
    if (starts_with(resolved, L"\\\\"))
        return append_to_path(full, full_length, L"\\\\?\\UNC\\") &&
               append_to_path(full, full_length, resolved + 2);
    return append_to_path(full, full_length, L"\\\\?\\") && append_to_path(full, full_length, resolved);
}
