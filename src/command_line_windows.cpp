// The wide command line made WTF-8: UTF-8, where a surrogate that is not
// half of a pair is written as its own three bytes, as a code point would be.
#include "command_line.hpp"

#include <cstdlib>
#include <cwchar>

namespace {

// What the C library's start-up code passes and reads back.
struct startup_information {
    // cppcheck-suppress unusedStructMember
    int new_mode;
};

} // namespace

// msvcrt's own split of the command line, the one a narrow main's arguments
// come from, in UTF-16; mingw-w64 declares it only for its start-up code.
// Whether that code expanded wildcards for main: the same here. Both are
// the system's names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand_wildcards,
                              startup_information* information);
extern "C" int _dowildcard;
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// At most three bytes for each UTF-16 code unit, and a pair's four.
std::size_t wtf8_size(const wchar_t* text)
{
    return 3 * std::wcslen(text) + 1;
}

void to_wtf8(const wchar_t* text, char* out)
{
    for (; *text != L'\0'; ++text) {
        auto unit = static_cast<unsigned long>(*text);
        auto next = static_cast<unsigned long>(text[1]);
        unsigned long point = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            point = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
            ++text;
        }
        if (point < 0x80) {
            *out++ = static_cast<char>(point);
        } else if (point < 0x800) {
            *out++ = static_cast<char>(0xC0 | (point >> 6));
            *out++ = static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (point >> 12));
            *out++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (point & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (point >> 18));
            *out++ = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    *out = '\0';
}

} // namespace

char** arguments_as_given(int argc, char* argv[])
{
    int wide_count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    startup_information information{0};
    if (__wgetmainargs(&wide_count, &wide, &environment, _dowildcard, &information) != 0 ||
        wide_count != argc)
        return argv;
    // One block for the pointers and the text, kept for the run.
    std::size_t size = (static_cast<std::size_t>(argc) + 1) * sizeof(char*);
    for (int index = 0; index < argc; ++index)
        size += wtf8_size(wide[index]);
    auto* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr)
        return argv;
    auto** arguments = reinterpret_cast<char**>(block);
    char* text = block + (static_cast<std::size_t>(argc) + 1) * sizeof(char*);
    for (int index = 0; index < argc; ++index) {
        arguments[index] = text;
        to_wtf8(wide[index], text);
        text += wtf8_size(wide[index]);
    }
    arguments[argc] = nullptr;
    return arguments;
}
