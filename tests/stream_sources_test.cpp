// Streams read whole by both commands: pipes on standard input of sizes
// around the limits, one that never ends, process substitution, a FIFO whose
// writer comes late and a terminal. A stream makes the image the same bytes
// in a file make, and a piped image gets the report its file gets.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "expected_messages.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

const char* const OLD_CONTENT = "an older image, which a refused stream must leave as it was\n";
constexpr int NOT_SOUND = 1;
// A run that waited for the end of a stream that never ends, or for a writer
// that never came, is ended then: long enough for valgrind to start.
constexpr unsigned TIME_LIMIT_SECONDS = 60;

// The reports, written out: the image of abc, the same with its payload
// changed to abd, and the largest image, of 16368 bytes 0xFF.
const char* const ABC_REPORT = "total_length: 19\nreserved0: 0x00000000\nchecksum: 0x00000126\n"
                               "reserved1: 0x00000000\npayload: 3 bytes\nimage ok\n";
const char* const ABD_REPORT = "total_length: 19\nreserved0: 0x00000000\nchecksum: 0x00000126\n"
                               "reserved1: 0x00000000\npayload: 3 bytes\n"
                               "checksum mismatch: payload sums to 0x00000127\n";
const char* const LARGEST_REPORT = "total_length: 16384\nreserved0: 0x00000000\nchecksum: 0x003fb010\n"
                                   "reserved1: 0x00000000\npayload: 16368 bytes\nimage ok\n";

std::string abd_image()
{
    std::string image = image_of("abc");
    image.back() = 'd';
    return image;
}

std::string largest_image()
{
    return image_of(std::string(16368, '\xFF'));
}

command_request request_in(const scratch_directory& scratch, const std::string& program,
                           std::vector<std::string> arguments)
{
    command_request request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.working_directory = scratch.path;
    request.time_limit_seconds = TIME_LIMIT_SECONDS;
    return request;
}

struct piped_case {
    const char* name;
    std::string input;
    bool endless;
    std::string expected_output;
    int expected_status;
};

// The time limit these rows rely on ends a run its alarm cannot end (one
// that ignores SIGALRM, as a run whose last thread blocks it does), as over
// its time, and soon after the limit: the test goes on.
TEST(stream_sources, a_run_deaf_to_its_alarm_is_ended_at_its_time_limit)
{
    command_request request;
    request.program = "/bin/sh";
    request.arguments = {"sh", "-c", "trap '' ALRM; exec sleep 120"};
    request.without_launcher = true;
    request.time_limit_seconds = 1;
    auto started = std::chrono::steady_clock::now();
    command_result result = run_command(request);
    EXPECT_EQ(result.status, 142);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// image_builder /dev/stdin out, with out holding an older image; a refused
// stream leaves it as it was, and nothing is left beside it.
TEST(stream_sources, image_builder_reads_a_pipe_whole)
{
    if (commands_on_windows())
        GTEST_SKIP() << "/dev/stdin is Linux's";
    const piped_case cases[] = {
        {"an empty pipe", "", false, "", 0},
        {"one byte", "\xFF", false, "", 0},
        {"300 bytes", pattern_of(300), false, "", 0},
        {"16368 bytes, the largest payload", pattern_of(16368), false, "", 0},
        {"16369 bytes", pattern_of(16369), false, SOURCE_TOO_LONG, FAILED},
        {"100000 bytes, more than a pipe holds", pattern_of(100000), false, SOURCE_TOO_LONG, FAILED},
        {"zeros that never end, as from cat /dev/zero", "", true, SOURCE_TOO_LONG, FAILED},
    };
    for (const piped_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        write_file(path_in(scratch.path, "out"), OLD_CONTENT);
        command_request request =
            request_in(scratch, tested_builder(), {"image_builder", "/dev/stdin", "out"});
        request.standard_input_is_pipe = true;
        request.standard_input = test.input;
        request.standard_input_endless = test.endless;
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, test.expected_output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, test.expected_status);
        EXPECT_EQ(names_in(scratch.path), std::set<std::string>{"out"});
        std::string image = read_file(path_in(scratch.path, "out"));
        if (test.expected_status != 0) {
            EXPECT_EQ(image, OLD_CONTENT);
            continue;
        }
        EXPECT_EQ(image, image_of(test.input));
        // The same bytes in a file make the same image.
        write_file(path_in(scratch.path, "in"), test.input);
        ASSERT_EQ(
            run_command(request_in(scratch, tested_builder(), {"image_builder", "in", "from_file"})).status,
            0);
        EXPECT_EQ(read_file(path_in(scratch.path, "from_file")), image);
    }
    // The two smallest images, byte for byte.
    scratch_directory scratch;
    command_request request = request_in(scratch, tested_builder(), {"image_builder", "/dev/stdin", "out"});
    request.standard_input_is_pipe = true;
    ASSERT_EQ(run_command(request).status, 0);
    EXPECT_EQ(read_file(path_in(scratch.path, "out")), "\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s);
    request.standard_input = "\xFF";
    ASSERT_EQ(run_command(request).status, 0);
    EXPECT_EQ(read_file(path_in(scratch.path, "out")), "\x11\0\0\0\0\0\0\0\xFF\0\0\0\0\0\0\0\xFF"s);
}

// image_inspect /dev/stdin: a piped image is judged by its bytes, with the
// report and status its file gets.
TEST(stream_sources, image_inspect_judges_a_piped_image_by_its_bytes)
{
    if (commands_on_windows())
        GTEST_SKIP() << "/dev/stdin is Linux's";
    const piped_case cases[] = {
        {"a sound image", image_of("abc"), false, ABC_REPORT, 0},
        {"a damaged image", abd_image(), false, ABD_REPORT, NOT_SOUND},
        {"the largest image", largest_image(), false, LARGEST_REPORT, 0},
        {"an empty pipe", "", false, IMAGE_TOO_SHORT, NOT_SOUND},
        {"fifteen bytes", std::string(15, '\0'), false, IMAGE_TOO_SHORT, NOT_SOUND},
        {"one byte more than the largest image", largest_image() + 'x', false, IMAGE_TOO_LONG, NOT_SOUND},
        {"100000 bytes, more than a pipe holds", pattern_of(100000), false, IMAGE_TOO_LONG, NOT_SOUND},
        {"zeros that never end", "", true, IMAGE_TOO_LONG, NOT_SOUND},
    };
    for (const piped_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        command_request request = request_in(scratch, tested_inspect(), {"image_inspect", "/dev/stdin"});
        request.standard_input_is_pipe = true;
        request.standard_input = test.input;
        request.standard_input_endless = test.endless;
        command_result piped = run_command(request);
        EXPECT_EQ(piped.standard_output, test.expected_output);
        EXPECT_EQ(piped.standard_error, "");
        EXPECT_EQ(piped.status, test.expected_status);
        if (test.endless)
            continue;
        write_file(path_in(scratch.path, "image"), test.input);
        command_result from_file =
            run_command(request_in(scratch, tested_inspect(), {"image_inspect", "image"}));
        EXPECT_EQ(from_file.standard_output, piped.standard_output);
        EXPECT_EQ(from_file.status, piped.status);
    }
}

// A path that names this run's own descriptor is read through it, so that a
// socket on standard input (which refuses to be opened anew) is read as a
// pipe is, by each spelling of the path.
TEST(stream_sources, a_socket_on_standard_input_is_read_through_the_descriptor)
{
    if (commands_on_windows())
        GTEST_SKIP() << "/dev/stdin is Linux's";
    auto on_socket = [](command_case test, const std::string& input) {
        test.standard_input = input;
        test.standard_input_is_socket = true;
        return test;
    };
    const command_case builder_cases[] = {
        on_socket({"/dev/stdin",
                   files({{"out", OLD_CONTENT}}),
                   {"image_builder", "/dev/stdin", "out"},
                   "",
                   0,
                   {{"out", image_of("abc")}}},
                  "abc"),
        on_socket({"/dev/fd/0", {}, {"image_builder", "/dev/fd/0", "out"}, "", 0, {{"out", image_of("abc")}}},
                  "abc"),
        on_socket({"/proc/self/fd/0, the largest payload",
                   {},
                   {"image_builder", "/proc/self/fd/0", "out"},
                   "",
                   0,
                   {{"out", largest_image()}}},
                  std::string(16368, '\xFF')),
        on_socket({"one byte more than the largest payload",
                   files({{"out", OLD_CONTENT}}),
                   {"image_builder", "/dev/stdin", "out"},
                   SOURCE_TOO_LONG,
                   FAILED,
                   {{"out", OLD_CONTENT}}},
                  std::string(16369, '\xFF')),
        // Not this run's: the path is opened as the system opens it.
        on_socket({"a descriptor this run does not hold",
                   {},
                   {"image_builder", "/dev/fd/9", "out"},
                   SOURCE_NOT_OPENED,
                   FAILED,
                   {{"out", std::nullopt}}},
                  "abc"),
    };
    for (const command_case& test : builder_cases)
        run_case(tested_builder(), test);
    const command_case inspect_cases[] = {
        on_socket({"a sound image", {}, {"image_inspect", "/dev/stdin"}, ABC_REPORT, 0, {}}, image_of("abc")),
        on_socket({"a damaged image", {}, {"image_inspect", "/dev/fd/0"}, ABD_REPORT, NOT_SOUND, {}},
                  abd_image()),
        on_socket({"one byte more than the largest image",
                   {},
                   {"image_inspect", "/proc/self/fd/0"},
                   IMAGE_TOO_LONG,
                   NOT_SOUND,
                   {}},
                  largest_image() + 'x'),
    };
    for (const command_case& test : inspect_cases)
        run_case(tested_inspect(), test);
}

// bash passes <(...) as /dev/fd/N, a pipe on another descriptor than 0.
TEST(stream_sources, process_substitution)
{
    if (commands_on_windows())
        GTEST_SKIP() << "process substitution is bash's on Linux";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "payload"), pattern_of(300));
    write_file(path_in(scratch.path, "damaged"), abd_image());
    command_request build =
        request_in(scratch, "bash", {"bash", "-c", R"("$0" <(cat payload) out)", tested_builder()});
    // bash is what runs; a launcher would be given bash.
    build.without_launcher = true;
    command_result built = run_command(build);
    EXPECT_EQ(built.standard_output, "");
    EXPECT_EQ(built.status, 0);
    EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of(pattern_of(300)));

    command_request inspect =
        request_in(scratch, "bash", {"bash", "-c", R"("$0" <(cat damaged))", tested_inspect()});
    inspect.without_launcher = true;
    command_result inspected = run_command(inspect);
    EXPECT_EQ(inspected.standard_output, ABD_REPORT);
    EXPECT_EQ(inspected.status, NOT_SOUND);
}

// Writes the bytes into the FIFO once the delay has passed and a reader has
// opened it; gives up when the command has ended without opening it, so that
// such a command cannot hang the test.
void write_late(const std::string& fifo, const std::string& bytes, std::chrono::milliseconds delay,
                const std::atomic<bool>& command_ended)
{
    // The command may close the FIFO before this write comes (a read it was
    // made to fail): the write then fails, where SIGPIPE would end the tests.
    // Blocked, the signal stays with this thread and goes when it ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::this_thread::sleep_for(delay);
    int descriptor = -1;
    while ((descriptor = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (command_ended)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)fcntl(descriptor, F_SETFL, 0);
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = write(descriptor, next, left);
        if (written <= 0)
            break;
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    close(descriptor);
}

// Its open waits for a writer, as cat's does.
TEST(stream_sources, a_fifo_is_read_once_its_writer_comes)
{
    if (commands_on_windows())
        GTEST_SKIP() << "FIFOs are Linux's";
    struct fifo_case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        std::string written;
        std::string expected_output;
        int expected_status;
        std::optional<std::string> expected_image;
    };
    const fifo_case cases[] = {
        {"image_builder", tested_builder(), {"image_builder", "fifo", "out"}, "abc", "", 0, image_of("abc")},
        {"image_builder, too long",
         tested_builder(),
         {"image_builder", "fifo", "out"},
         pattern_of(20000),
         SOURCE_TOO_LONG,
         FAILED,
         std::nullopt},
        {"image_inspect",
         tested_inspect(),
         {"image_inspect", "fifo"},
         abd_image(),
         ABD_REPORT,
         NOT_SOUND,
         std::nullopt},
    };
    for (const fifo_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        const std::string fifo = path_in(scratch.path, "fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // Taken before the writer starts its half second.
        auto start = std::chrono::steady_clock::now();
        std::atomic<bool> command_ended = false;
        std::thread writer(write_late, fifo, test.written, std::chrono::milliseconds(500),
                           std::cref(command_ended));
        command_result result = run_command(request_in(scratch, test.program, test.arguments));
        auto waited = std::chrono::steady_clock::now() - start;
        command_ended = true;
        writer.join();
        EXPECT_EQ(result.standard_output, test.expected_output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, test.expected_status);
        EXPECT_GE(waited, std::chrono::milliseconds(500)) << "it did not wait for the writer";
        if (test.expected_image) {
            EXPECT_EQ(read_file(path_in(scratch.path, "out")), *test.expected_image);
        } else {
            EXPECT_FALSE(file_exists(path_in(scratch.path, "out")));
        }
    }
}

// A stream that fails to read, at its first read or after bytes came, is a
// failure, never a shorter image. strace fails the chosen read of the FIFO
// (-P: the calls on that path alone) with EIO.
TEST(stream_sources, a_read_error_is_no_end)
{
    if (commands_on_windows())
        GTEST_SKIP() << "FIFOs and strace are Linux's";
    if (std::string(STRACE_PROGRAM).empty())
        GTEST_SKIP() << "strace not found: install it to fail a stream's read";
    struct error_case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        const char* failed_read;
        std::string expected_output;
    };
    const error_case cases[] = {
        {"image_builder, the first read", tested_builder(), {"out"}, "1", SOURCE_SHORT_READ},
        {"image_builder, after 300 bytes", tested_builder(), {"out"}, "2", SOURCE_SHORT_READ},
        {"image_inspect, the first read", tested_inspect(), {}, "1", IMAGE_SHORT_READ},
        {"image_inspect, after the whole image", tested_inspect(), {}, "2", IMAGE_SHORT_READ},
    };
    for (const error_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        write_file(path_in(scratch.path, "out"), OLD_CONTENT);
        const std::string fifo = path_in(scratch.path, "fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::vector<std::string> arguments = {"strace",
                                              "-o",
                                              "/dev/null",
                                              "-P",
                                              fifo,
                                              "-e",
                                              std::string("inject=read:error=EIO:when=") + test.failed_read,
                                              test.program,
                                              fifo};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        command_request request = request_in(scratch, STRACE_PROGRAM, arguments);
        // strace is what runs, and it cannot trace what valgrind runs.
        request.without_launcher = true;
        request.environment = environment_under_strace();
        std::atomic<bool> command_ended = false;
        std::thread writer(write_late, fifo, image_of(pattern_of(300)), std::chrono::milliseconds(0),
                           std::cref(command_ended));
        command_result result = run_command(request);
        command_ended = true;
        writer.join();
        EXPECT_EQ(result.standard_output, test.expected_output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), OLD_CONTENT);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"fifo", "out"}));
    }
}

// A terminal is read until its end of input, the ^D typed at the start of a
// line; here the bytes and two ^D are typed into a pseudo-terminal before the
// command opens it.
TEST(stream_sources, a_terminal_is_read_until_its_end_of_input)
{
    if (commands_on_windows())
        GTEST_SKIP() << "pseudo-terminals are Linux's";
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Held open, so that what is typed waits in the terminal for the command.
    int held = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string typed = "abc\x04\x04";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    scratch_directory scratch;
    command_result result =
        run_command(request_in(scratch, tested_builder(), {"image_builder", terminal, "out"}));
    close(held);
    close(master);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
}

} // namespace
