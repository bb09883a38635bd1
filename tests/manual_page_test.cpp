// The manual pages: groff renders them without a warning, they carry the
// version, and their DIAGNOSTICS list every message the commands print.
#include "builder_messages.hpp"
#include "inspect_messages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <sys/wait.h>

namespace {

struct shell_result {
    int status = -1;
    std::string output;
};

// The page paths come from the build, so the command line holds nothing
// from outside.
shell_result run_shell(const std::string& command)
{
    shell_result result;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char block[4096];
    std::size_t count = 0;
    while ((count = std::fread(block, 1, sizeof block, pipe)) > 0)
        result.output.append(block, count);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The page writes a placeholder as the word it explains: "%s" is the
// program's name and "%08x" a sum in eight hexadecimal digits.
std::string as_the_page_shows(std::string message)
{
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    for (auto [placeholder, word] : {std::pair{"%s", "name"}, std::pair{"%08x", "hhhhhhhh"}}) {
        std::size_t at = message.find(placeholder);
        if (at != std::string::npos)
            message.replace(at, std::string(placeholder).size(), word);
    }
    return message;
}

void check_page(const std::string& name, std::span<const char* const> messages)
{
    SCOPED_TRACE(name);
    std::string page = std::string(MANUAL_PAGE_DIRECTORY) + "/" + name + ".1";
    shell_result warnings = run_shell("groff -man -ww -z " + page + " 2>&1");
    EXPECT_EQ(warnings.status, 0);
    EXPECT_EQ(warnings.output, "");

    shell_result rendered = run_shell("groff -man -Tascii -P-cbou " + page + " 2>&1");
    ASSERT_EQ(rendered.status, 0);
    EXPECT_NE(rendered.output.find(PROJECT_VERSION), std::string::npos) << "no version in the page";
    std::size_t start = rendered.output.find("\nDIAGNOSTICS\n");
    std::size_t end = rendered.output.find("\nEXAMPLES\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string diagnostics = rendered.output.substr(start, end - start);
    for (const char* message : messages)
        EXPECT_NE(diagnostics.find(as_the_page_shows(message)), std::string::npos)
            << "not in DIAGNOSTICS: " << as_the_page_shows(message);
}

TEST(manual_page, image_builder)
{
    check_page("image_builder", BUILDER_MESSAGES);
}

TEST(manual_page, image_inspect)
{
    check_page("image_inspect", INSPECT_MESSAGES);
}

} // namespace
