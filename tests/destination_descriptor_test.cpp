// Paths that name one of the run's own descriptors, for the source and the
// destination alike: /dev/fd/N is descriptor N itself, at its offset and
// with its flags, however the path is spelt or reached; a link that leads
// to a file the run holds open is an ordinary path.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "destination_needs.hpp"
#include "expected_messages.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const std::string OLD_CONTENT = "an older image that a failed run must leave as it is\n";

// Every test here runs on any host; the fixture names none skipped, and
// reports a row not run.
class destination_descriptor : public destination_needs_test {
  protected:
    destination_descriptor() : destination_needs_test(no_needs) {}

  private:
    static inline const std::map<std::string, unsigned> no_needs;
};

// A row run by sh, the command as "$0".
command_case by_shell(command_case row, const std::string& script)
{
    row.arguments = {"sh", "-c", script, COMMAND};
    row.program = "/bin/sh";
    return row;
}

// Lays out the files, then a link to the target where the file system here
// keeps links; the row is not run where it does not.
std::function<void(const std::string& directory)>
files_and_link(const std::map<std::string, std::string>& contents, const std::string& link,
               const std::string& target)
{
    return [lay_out = files(contents), link, target](const std::string& directory) {
        lay_out(directory);
        if (!links_refused_here().empty()) {
            skip_row(links_refused_here());
            return;
        }
        EXPECT_EQ(symlink(target.c_str(), path_in(directory, link).c_str()), 0);
    };
}

// The command given descriptor 3 by the path given, which reads and writes
// the file from its start, while standard output, on the same file, appends.
command_case descriptor_beside_appending_output(const char* name, const std::string& path)
{
    const std::string image = image_of("abc");
    return by_shell({.name = name,
                     .setup = files({{"a.bin", "abc"}, {"f", OLD_CONTENT}}),
                     .arguments = {},
                     .expected_output = "",
                     .expected_status = 0,
                     .expected_files = {{"f", image + OLD_CONTENT.substr(image.size()) + " 0\n"}},
                     .names_left = {{".", {"a.bin", "f"}}},
                     .same_file = {"f"}},
                    R"("$0" a.bin )" + path + R"( 3<>f >>f; echo " $?" >>f)");
}

// The command given a link to a file the shell holds open for reading, as
// flock(1) holds it while the command runs: an ordinary path, replaced
// through as any. The script starts with what runs the command.
command_case link_to_a_file_held_for_reading(const char* name, const std::string& runner)
{
    return by_shell({.name = name,
                     .setup = files_and_link({{"a.bin", "abc"}, {"target", OLD_CONTENT}}, "link", "target"),
                     .arguments = {},
                     .expected_output = " 0\n",
                     .expected_status = 0,
                     .expected_files = {{"target", image_of("abc")}},
                     .names_left = {{".", {"a.bin", "link", "target"}}}},
                    runner + R"("$0" a.bin link 3<target; echo " $?")");
}

TEST_F(destination_descriptor, a_destination_descriptor_path_is_that_descriptor)
{
    if (commands_on_windows())
        GTEST_SKIP() << "descriptor paths are Linux's";
    const std::string image = image_of("abc");
    const command_case cases[] = {
        descriptor_beside_appending_output("/dev/fd/3 beside an appending standard output", "/dev/fd/3"),
        descriptor_beside_appending_output("/proc/thread-self/fd/3 beside an appending standard output",
                                           "/proc/thread-self/fd/3"),
        link_to_a_file_held_for_reading("a link to a file the run holds open for reading", ""),
    };
    for (const command_case& row : cases)
        run_case(tested_builder(), row);
    // A kernel before 5.6 (or an emulator) cannot say whether a path goes
    // through a descriptor's link: a link to a file the run holds only for
    // reading is still an ordinary path, and one to a file it holds for
    // writing is written through that descriptor, at its offset.
    const std::string unasked = strace_program() + " -f -qq -o /dev/null -e inject=openat2:error=ENOSYS ";
    const command_case unasked_cases[] = {
        link_to_a_file_held_for_reading("a link to a file held for reading, where the kernel cannot be asked",
                                        unasked),
        by_shell({.name = "a link to standard output on a file, where the kernel cannot be asked",
                  .setup = files_and_link({{"a.bin", "abc"}}, "out", "/dev/stdout"),
                  .arguments = {},
                  .expected_output = "",
                  .expected_status = 0,
                  .expected_files = {{"f", "12" + image + " 0\n"}},
                  .names_left = {{".", {"a.bin", "f", "out"}}}},
                 unasked + R"(printf 12 >f; "$0" a.bin out >>f; echo " $?" >>f)"),
    };
    for (command_case row : unasked_cases) {
        row.environment = environment_under_strace();
        if (strace_program().empty())
            row_not_run(row.name, "strace not found: install it to answer openat2 as an older kernel does");
        else
            run_case(tested_builder(), row);
    }
    if (const std::string rows = take_rows_not_run(); !rows.empty())
        GTEST_SKIP() << "the other rows ran; these did not:\n" << rows;
}

// The source read through the run's descriptor where it stands: five bytes
// of it already read by another program, however the path is spelt.
TEST_F(destination_descriptor, a_source_descriptor_path_is_read_where_it_stands)
{
    if (commands_on_windows())
        GTEST_SKIP() << "descriptor paths are Linux's";
    const std::string payload = pattern_of(40);
    // The link is laid out for every row where the file system keeps links.
    const bool links_kept = links_refused_here().empty();
    for (const char* source : {"/dev/./stdin", "/proc/thread-self/fd/0", "stdin_link"}) {
        if (!links_kept && std::string(source) == "stdin_link") {
            row_not_run(source, links_refused_here());
            continue;
        }
        std::set<std::string> names = {"in", "out"};
        if (links_kept)
            names.insert("stdin_link");
        command_case row = by_shell(
            {.name = source,
             .setup =
                 [&](const std::string& directory) {
                     write_file(path_in(directory, "in"), payload);
                     if (links_kept) {
                         EXPECT_EQ(symlink("/dev/stdin", path_in(directory, "stdin_link").c_str()), 0);
                     }
                 },
             .arguments = {},
             .expected_output = " 0\n",
             .expected_status = 0,
             .expected_files = {{"out", image_of(payload.substr(5))}},
             .names_left = {{".", names}}},
            std::string(R"({ dd bs=5 count=1 of=/dev/null 2>/dev/null; "$0" )") + source +
                R"( out; echo " $?"; } <in)");
        run_case(tested_builder(), row);
    }
    if (const std::string rows = take_rows_not_run(); !rows.empty())
        GTEST_SKIP() << "the other rows ran; these did not:\n" << rows;
}

} // namespace
