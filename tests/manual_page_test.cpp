// The manual pages: groff renders them without a warning, they carry the
// version, their DIAGNOSTICS list every message the commands print, and the
// examples show what the commands print for the sample the source ships.
#include "command_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The page as plain text: no overstriking, bold or underlining to strip.
std::string rendered(const std::string& name)
{
    std::string page = std::string(MANUAL_PAGE_DIRECTORY) + "/" + name;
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

// A section of the rendered page, up to the next heading, which starts a
// line as no other text does.
std::string section(const std::string& text, const std::string& heading)
{
    std::size_t start = text.find("\n" + heading + "\n");
    EXPECT_NE(start, std::string::npos) << heading;
    if (start == std::string::npos)
        return "";
    std::size_t end = start + heading.size() + 2;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\n')) {
        std::size_t line_end = text.find('\n', end);
        end = line_end == std::string::npos ? text.size() : line_end + 1;
    }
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

// Each page refers to the other two, and not to itself.
void check_see_also(const std::string& name, const std::string& text)
{
    std::size_t start = text.find("\nSEE ALSO\n");
    ASSERT_NE(start, std::string::npos) << "no SEE ALSO";
    std::string see_also = text.substr(start);
    for (std::string page : {"image_builder.1", "image_inspect.1", "image_check.3"}) {
        std::string reference = page.substr(0, page.find('.')) + "(" + page.substr(page.find('.') + 1) + ")";
        if (page == name)
            EXPECT_EQ(see_also.find(reference), std::string::npos) << "refers to itself: " << see_also;
        else
            EXPECT_NE(see_also.find(reference), std::string::npos)
                << "no " << reference << " in: " << see_also;
    }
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
    check_see_also(name, text);
    std::string diagnostics = section(text, "DIAGNOSTICS");
    for (const std::string& message : messages)
        EXPECT_NE(diagnostics.find(message), std::string::npos) << "not in DIAGNOSTICS: " << message;
}

TEST(manual_page, image_builder)
{
    check_page("image_builder.1", {"usage:name <source file> <destination file>", "malloc buffer error",
                                   "source file fopen error", "source bin is  > 16kByte",
                                   "fread source bin error", "fopen file error", "file fwrite error"});
}

// What a reader needs first comes first: the command, what it does, its
// status and examples, then each message, and the rules for each kind of
// destination last.
TEST(manual_page, image_builder_sections_come_in_the_usual_order)
{
    if (std::string(GROFF_PROGRAM).empty())
        GTEST_SKIP() << "groff not found: install groff-base to check the manual pages";
    const std::string text = rendered("image_builder.1");
    std::vector<std::string> headings;
    std::size_t start = 0;
    while ((start = text.find('\n', start)) != std::string::npos) {
        ++start;
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string::npos)
            headings.push_back(line);
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS",
                                                  "EXAMPLES", "DIAGNOSTICS", "DESTINATIONS", "SEE ALSO"}));
}

TEST(manual_page, image_inspect)
{
    check_page("image_inspect.1",
               {"usage:name <image file>", "image file fopen error", "image file too short",
                "image file too long", "fread image error", "total_length does not match the file size",
                "reserved word not zero", "checksum mismatch: payload sums to 0xhhhhhhhh", "image ok",
                "note: the payload is an ELF file, not objcopy -O binary's output"});
}

// Every name the firmware's header gives a caller: each function, the
// structure, the verdicts and the constants.
TEST(manual_page, image_check_names_every_name_of_the_header)
{
    if (std::string(GROFF_PROGRAM).empty())
        GTEST_SKIP() << "groff not found: install groff-base to check the manual pages";
    const std::string text = rendered("image_check.3");
    EXPECT_NE(text.find(PROJECT_VERSION), std::string::npos) << "no version in the page";
    check_see_also("image_check.3", text);
    const char* const names[] = {
        "image_check(",
        "image_check_stream_start(",
        "image_check_stream_feed(",
        "image_check_stream_fault(",
        "image_check_stream_expected_size(",
        "image_check_stream_finish(",
        "image_check_size(",
        "image_check_header(",
        "image_check_fault_at(",
        "image_check_word(",
        "image_check_sum(",
        "struct image_check_stream",
        "enum image_check_result",
        "IMAGE_CHECK_OK",
        "IMAGE_CHECK_TOO_SHORT",
        "IMAGE_CHECK_TOO_LONG",
        "IMAGE_CHECK_LENGTH_MISMATCH",
        "IMAGE_CHECK_RESERVED_NOT_ZERO",
        "IMAGE_CHECK_CHECKSUM_MISMATCH",
        "IMAGE_CHECK_SIZE_MAX",
        "IMAGE_CHECK_HEADER_SIZE",
        "IMAGE_CHECK_PAYLOAD_SIZE_MAX",
        "IMAGE_CHECK_TOTAL_LENGTH_OFFSET",
        "IMAGE_CHECK_RESERVED0_OFFSET",
        "IMAGE_CHECK_CHECKSUM_OFFSET",
        "IMAGE_CHECK_RESERVED1_OFFSET",
    };
    // The page is rendered without hyphenation, so a name is never split.
    for (const char* name : names)
        EXPECT_NE(text.find(name), std::string::npos) << "not in the page: " << name;
    // A name the header gains must be added above, and to the page; those
    // of its own helpers (image_builder_) are no caller's.
    const std::string header = read_file(IMAGE_CHECK_HEADER);
    std::size_t position = 0;
    while ((position = header.find("static inline ", position)) != std::string::npos) {
        std::size_t parenthesis = header.find('(', position);
        std::size_t name_start = header.rfind(' ', parenthesis) + 1;
        std::string name = header.substr(name_start, parenthesis + 1 - name_start);
        if (name.rfind("image_builder_", 0) != 0) {
            EXPECT_NE(std::find(std::begin(names), std::end(names), name), std::end(names))
                << "not listed: " << name;
        }
        position = parenthesis;
    }
    position = 0;
    while ((position = header.find("#define IMAGE_CHECK_", position)) != std::string::npos) {
        std::size_t name_start = position + 8;
        std::string name = header.substr(name_start, header.find(' ', name_start) - name_start);
        EXPECT_NE(std::find(std::begin(names), std::end(names), name), std::end(names))
            << "not listed: " << name;
        position = name_start;
    }
}

command_result inspect(const std::string& path)
{
    command_request request;
    request.program = tested_inspect();
    request.arguments = {"image_inspect", path};
    return run_command(request);
}

TEST(manual_page, image_inspect_examples_are_what_it_prints_for_the_sample)
{
    if (std::string(GROFF_PROGRAM).empty())
        GTEST_SKIP() << "groff not found: install groff-base to check the manual pages";
    scratch_directory scratch;
    command_request build;
    build.program = tested_builder();
    build.arguments = {"image_builder", std::string(SAMPLE_DIRECTORY) + "/payload.bin",
                       scratch.path + "/payload.img"};
    ASSERT_EQ(run_command(build).status, 0);
    std::string examples = unindented(section(rendered("image_inspect.1"), "EXAMPLES"));
    std::string sound =
        "$ image_inspect payload.img\n" + inspect(scratch.path + "/payload.img").standard_output;
    std::string damaged = "$ image_inspect damaged.img\n" +
                          inspect(std::string(SAMPLE_DIRECTORY) + "/damaged.img").standard_output;
    EXPECT_NE(examples.find(sound), std::string::npos) << sound << "not in\n" << examples;
    EXPECT_NE(examples.find(damaged), std::string::npos) << damaged << "not in\n" << examples;
    // Shown once: the rest of the page refers to it.
    std::string report = sound.substr(sound.find('\n') + 1);
    std::string page = unindented(rendered("image_inspect.1"));
    EXPECT_EQ(page.find(report, page.find(report) + 1), std::string::npos) << "the report is shown twice";
}

} // namespace
