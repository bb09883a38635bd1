// The manual pages: groff renders them without a warning, they carry the
// version, and their DIAGNOSTICS list every message the commands print.
#include "builder_messages.hpp"
#include "command_runner.hpp"
#include "inspect_messages.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace {

// The page writes a placeholder as the word it explains: "%s" is the
// program's name and "%08x" a sum in eight hexadecimal digits.
std::string as_the_page_shows(std::string message)
{
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    for (auto [placeholder, word] : {std::pair{"%s", "name"}, std::pair{"%08x", "hhhhhhhh"}}) {
        std::size_t place = message.find(placeholder);
        if (place != std::string::npos)
            message.replace(place, std::string(placeholder).size(), word);
    }
    return message;
}

void check_page(const std::string& name, std::span<const char* const> messages)
{
    SCOPED_TRACE(name);
    std::string page = std::string(MANUAL_PAGE_DIRECTORY) + "/" + name + ".1";
    command_request check;
    check.program = "groff";
    check.arguments = {"groff", "-man", "-ww", "-z", page};
    // groff itself never runs under a launcher such as valgrind.
    check.argument_zero_matters = true;
    command_result warnings = run_command(check);
    EXPECT_EQ(warnings.status, 0);
    EXPECT_EQ(warnings.standard_output + warnings.standard_error, "");

    // Plain text: no overstriking, bold or underlining to strip.
    command_request render = check;
    render.arguments = {"groff", "-man", "-Tascii", "-P-cbou", page};
    command_result rendered = run_command(render);
    ASSERT_EQ(rendered.status, 0) << rendered.standard_error;
    const std::string& text = rendered.standard_output;
    EXPECT_NE(text.find(PROJECT_VERSION), std::string::npos) << "no version in the page";
    std::size_t start = text.find("\nDIAGNOSTICS\n");
    std::size_t end = text.find("\nEXAMPLES\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string diagnostics = text.substr(start, end - start);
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
