// The manual pages: groff renders them without a warning, they carry the
// version, their DIAGNOSTICS list every message the commands print, and the
// examples show what the commands print for the sample the source ships.
#include "command_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The page as plain text: no overstriking, bold or underlining to strip.
std::string rendered(const std::string& name)
{
    std::string page = std::string(MANUAL_PAGE_DIRECTORY) + "/" + name + ".1";
    command_request check;
    check.program = GROFF_PROGRAM;
    check.arguments = {"groff", "-man", "-ww", "-z", page};
    // groff itself never runs under a launcher such as valgrind.
    check.without_launcher = true;
    command_result warnings = run_command(check);
    EXPECT_EQ(warnings.status, 0);
    EXPECT_EQ(warnings.standard_output + warnings.standard_error, "");

    command_request render = check;
    render.arguments = {"groff", "-man", "-Tascii", "-P-cbou", page};
    command_result text = run_command(render);
    EXPECT_EQ(text.status, 0) << text.standard_error;
    return text.standard_output;
}

std::string section(const std::string& text, const std::string& heading, const std::string& next_heading)
{
    std::size_t start = text.find("\n" + heading + "\n");
    std::size_t end = text.find("\n" + next_heading + "\n");
    EXPECT_NE(start, std::string::npos) << heading;
    EXPECT_NE(end, std::string::npos) << next_heading;
    if (start == std::string::npos || end == std::string::npos)
        return "";
    return text.substr(start, end - start);
}

// Lines without the page's indentation, so that a command's output can be
// looked for as it prints it.
std::string unindented(const std::string& text)
{
    std::string lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::size_t first = text.find_first_not_of(' ', start);
        if (first < end)
            lines.append(text, first, end - first);
        lines += '\n';
        start = end + 1;
    }
    return lines;
}

// Each message as the page shows it, its placeholder as the word the page
// explains: "name" for the program's name, "hhhhhhhh" for a sum.
void check_page(const std::string& name, const std::vector<std::string>& messages)
{
    SCOPED_TRACE(name);
    if (std::string(GROFF_PROGRAM).empty())
        GTEST_SKIP() << "groff not found: install groff-base to check the manual pages";
    const std::string text = rendered(name);
    EXPECT_NE(text.find(PROJECT_VERSION), std::string::npos) << "no version in the page";
    std::string diagnostics = section(text, "DIAGNOSTICS", "EXAMPLES");
    for (const std::string& message : messages)
        EXPECT_NE(diagnostics.find(message), std::string::npos) << "not in DIAGNOSTICS: " << message;
}

TEST(manual_page, image_builder)
{
    check_page("image_builder", {"usage:name <source file> <destination file>", "malloc buffer error",
                                 "source file fopen error", "source bin is  > 16kByte",
                                 "fread source bin error", "fopen file error", "file fwrite error"});
}

TEST(manual_page, image_inspect)
{
    check_page("image_inspect",
               {"usage:name <image file>", "image file fopen error", "image file too short",
                "image file too long", "fread image error", "total_length does not match the file size",
                "reserved word not zero", "checksum mismatch: payload sums to 0xhhhhhhhh", "image ok"});
}

command_result inspect(const std::string& path)
{
    command_request request;
    request.program = IMAGE_INSPECT_PATH;
    request.arguments = {"image_inspect", path};
    return run_command(request);
}

TEST(manual_page, image_inspect_examples_are_what_it_prints_for_the_sample)
{
    if (std::string(GROFF_PROGRAM).empty())
        GTEST_SKIP() << "groff not found: install groff-base to check the manual pages";
    scratch_directory scratch;
    command_request build;
    build.program = IMAGE_BUILDER_PATH;
    build.arguments = {"image_builder", std::string(SAMPLE_DIRECTORY) + "/payload.bin",
                       scratch.path + "/payload.img"};
    ASSERT_EQ(run_command(build).status, 0);
    std::string examples = unindented(section(rendered("image_inspect"), "EXAMPLES", "SEE ALSO"));
    std::string sound =
        "$ image_inspect payload.img\n" + inspect(scratch.path + "/payload.img").standard_output;
    std::string damaged = "$ image_inspect damaged.img\n" +
                          inspect(std::string(SAMPLE_DIRECTORY) + "/damaged.img").standard_output;
    EXPECT_NE(examples.find(sound), std::string::npos) << sound << "not in\n" << examples;
    EXPECT_NE(examples.find(damaged), std::string::npos) << damaged << "not in\n" << examples;
    std::string description = unindented(section(rendered("image_inspect"), "DESCRIPTION", "IMAGE FORMAT"));
    EXPECT_NE(description.find(sound.substr(sound.find('\n') + 1)), std::string::npos) << description;
}

} // namespace
