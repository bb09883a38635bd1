// Child processes for the command tests: fork, exec with an exact argument
// vector, and standard output and error captured in memory files.
#include "command_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// Takes the reason from errno, so nothing that may change errno can come between the failed call
// and this one; write_file saves it around a close for that reason.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Needs a descriptor that can seek, a memory file or a plain file. The child wrote through a
// duplicate that shares this one's offset, which therefore stands at the end of the output:
// without the rewind nothing would be read.
std::string read_descriptor(int descriptor)
{
    std::string content;
    char block[4096];
    if (lseek(descriptor, 0, SEEK_SET) != 0)
        fail("lseek capture");
    for (;;) {
        ssize_t count = read(descriptor, block, sizeof block);
        if (count < 0)
            fail("read capture");
        if (count == 0)
            return content;
        content.append(block, static_cast<std::size_t>(count));
    }
}

// What is left to read in a socket or a pipe whose writers have all gone.
std::string read_to_end(int descriptor)
{
    std::string content;
    char block[4096];
    // The end comes only when no process holds the writing end, so the caller must have closed its
    // own copy first.
    for (;;) {
        ssize_t count = read(descriptor, block, sizeof block);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            fail("read capture");
        if (count == 0)
            return content;
        content.append(block, static_cast<std::size_t>(count));
    }
}

// Splits at spaces alone and knows no quotes: "valgrind  -q" gives two words. At the last word end
// is npos, which substr cuts to the text's length and which then ends the loop.
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        std::size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged. The
// one extra element is the null that exec needs at the end; no strings give that null alone, which
// is argc 0.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), pointers.begin(),
                   [](std::string& text) { return text.data(); });
    return pointers;
}

void wait_for(pid_t child, int& wait_status)
{
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
}

// How long past its alarm a run may take to end before it is killed.
constexpr int ALARM_GRACE_MILLISECONDS = 5000;

// Waits for a run that has an alarm. The alarm may never end it: a run whose
// one thread left blocks SIGALRM, as wine's does when its own signal
// handling deadlocks, would hang the test for good. Such a run is killed a
// while after its alarm; whether it was.
bool killed_past_its_alarm(pid_t child, unsigned limit_seconds, int& wait_status)
{
    int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    // Where the kernel gives no descriptor for a process there is nothing to poll, and the alarm
    // alone has to end the run.
    if (process < 0) {
        wait_for(child, wait_status);
        return false;
    }
    // A limit of 120 seconds gives a deadline 125 seconds from here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds) +
                    std::chrono::milliseconds(ALARM_GRACE_MILLISECONDS);
    bool ended = false;
    while (!ended) {
        // Worked out anew each time round, since a signal may interrupt poll before its time is
        // up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watched = {process, POLLIN, 0};
        int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        ended = ready > 0;
    }
    // The child has not been waited for yet, so its process still exists, if only as a zombie, and
    // the signal cannot reach another one.
    bool killed = !ended && syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0;
    close(process);
    wait_for(child, wait_status);
    // A run may end by itself between the last poll and the kill, and signalling a zombie
    // succeeds; only the wait status tells whether SIGKILL ended it.
    return killed && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
}

// A process that writes the bytes into the pipe, then zeros for ever when
// endless, and ends when done or when the reader goes (its write fails): it
// holds no read end itself.
pid_t start_writer(const int (&ends)[2], const std::string& bytes, bool endless)
{
    // The bytes need a process of their own: this one would block once the pipe was full, before
    // the command had even started to read.
    pid_t writer = fork();
    if (writer < 0)
        fail("fork");
    if (writer != 0)
        return writer;
    // While this copy of the reading end was open, a write would not fail after the command had
    // gone, and run_command would wait for the writer for ever.
    close(ends[0]);
    int pipe_end = ends[1];
    (void)signal(SIGPIPE, SIG_IGN);
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = write(pipe_end, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        // A reader that has gone is an ordinary end. _exit leaves out the destructors and exit
        // handlers copied from the test program, which belong to the parent.
        if (written <= 0)
            _exit(0);
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    static const char zeros[4096] = {};
    while (endless)
        if (write(pipe_end, zeros, sizeof zeros) < 0 && errno != EINTR)
            _exit(0);
    _exit(0);
}

// Drops a carriage return only right before a line feed: "a\r\r\n" becomes "a\r\n", and one at the
// end of the text stays.
std::string with_unix_line_ends(const std::string& text)
{
    std::string lines;
    for (std::size_t index = 0; index < text.size(); ++index)
        if (!(text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n'))
            lines += text[index];
    return lines;
}

} // namespace

namespace {

std::string tested_folder()
{
    const char* folder = std::getenv("IMAGE_TESTED_COMMANDS");
    return folder != nullptr ? folder : "";
}

// A file with .exe wins over the plain name, and commands_on_windows() rests on that choice. Where
// neither exists the plain path is returned, and running it gives status 127.
std::string tested_command(const std::string& name, const char* built_here)
{
    std::string folder = tested_folder();
    if (folder.empty())
        return built_here;
    std::string path = folder + "/" + name;
    return file_exists(path + ".exe") ? path + ".exe" : path;
}

} // namespace

std::string tested_builder()
{
    return tested_command("image_builder", IMAGE_BUILDER_PATH);
}

std::string tested_inspect()
{
    return tested_command("image_inspect", IMAGE_INSPECT_PATH);
}

bool commands_on_windows()
{
    return tested_builder().ends_with(".exe");
}

bool commands_static()
{
    // How this build was made says nothing about commands from another folder, so the variable
    // decides there: any text but an empty one counts, "0" too.
    if (tested_folder().empty()) {
#if defined(IMAGE_COMMANDS_STATIC)
        return true;
#else
        return false;
#endif
    }
    const char* flag = std::getenv("IMAGE_TESTED_STATIC");
    return flag != nullptr && *flag != '\0';
}

std::string name_as_started(const std::string& path)
{
    if (!commands_on_windows())
        return path;
    // The path must be absolute, as drive Z: is put right before it: /tmp/x/a becomes Z:\tmp\x\a.
    std::string name = "Z:" + path;
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// Opens the three streams, starts the writer if there is one, builds the arguments and
// environment, then forks. The parent closes its copies of the child's ends, waits for the child
// and then the writer, and only then collects the output. Each descriptor is close-on-exec; the
// duplicates made with dup2 are not, so the command gets just its standard streams.
command_result run_command(const command_request& request)
{
    int output = -1;
    int socket_reader = -1;
    if (request.standard_output_is_socket) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            fail("socketpair");
        socket_reader = ends[0];
        output = ends[1];
    } else if (request.standard_output_unread) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            fail("pipe2");
        // Closed before the child starts, so that even its first write finds no reader.
        close(ends[0]);
        output = ends[1];
    } else if (request.standard_output_path.empty()) {
        // A memory file takes the output without anyone reading it meanwhile, so the parent can
        // simply wait; a full pipe would block the command.
        output = memfd_create("standard_output", MFD_CLOEXEC);
    } else {
        // Neither created nor truncated: the file must exist already.
        output = open(request.standard_output_path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (output < 0)
        fail(request.standard_output_path.empty() ? "memfd_create" : "open " + request.standard_output_path);
    int error = memfd_create("standard_error", MFD_CLOEXEC);
    int input[2] = {-1, -1};
    if (error < 0)
        fail("memfd_create");
    pid_t writer = -1;
    if (request.standard_input_is_socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
            fail("socketpair");
        writer = start_writer(input, request.standard_input, request.standard_input_endless);
        // The writer must be the only holder of this end: a copy kept here would hold the
        // command's input open while the parent waits for the command.
        close(input[1]);
    } else if (request.standard_input_is_pipe) {
        if (pipe2(input, O_CLOEXEC) != 0)
            fail("pipe2");
        writer = start_writer(input, request.standard_input, request.standard_input_endless);
        close(input[1]);
    }

    std::string program = request.program;
    std::vector<std::string> arguments = request.arguments;
    const char* launcher = std::getenv("IMAGE_TEST_LAUNCHER");
    // With the launcher "valgrind -q", the program /b/tool and the arguments {tool, in}, the child
    // runs {valgrind, -q, /b/tool, in}: argv[0] gives way to the path.
    if (launcher != nullptr && *launcher != '\0' && !request.without_launcher) {
        std::vector<std::string> launched = words_of(launcher);
        launched.push_back(request.program);
        if (!arguments.empty())
            launched.insert(launched.end(), arguments.begin() + 1, arguments.end());
        program = launched.front();
        arguments = launched;
    }
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string inherited = *variable;
        // The name keeps its "=", so that an added PATHS=x does not replace PATH.
        std::string name = inherited.substr(0, inherited.find('=') + 1);
        bool replaced = false;
        for (const std::string& added : request.environment)
            replaced = replaced || added.starts_with(name);
        if (!replaced)
            environment.push_back(inherited);
    }
    environment.insert(environment.end(), request.environment.begin(), request.environment.end());
    environment.push_back(command_mark());
    // Built before the fork so that the child allocates nothing: fork copies only the calling
    // thread, and a lock held by a row's beside thread would stay locked in the child.
    std::vector<char*> argument_pointers = pointers_to(arguments);
    std::vector<char*> environment_pointers = pointers_to(environment);

    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        // A step that fails before the exec ends the child with 126, a failed exec with 127, and
        // both reach the caller as the run's status.
        if (dup2(output, STDOUT_FILENO) < 0 || dup2(error, STDERR_FILENO) < 0)
            _exit(126);
        if (input[0] >= 0 && dup2(input[0], STDIN_FILENO) < 0)
            _exit(126);
        // Done before the exec, so a relative program path with a slash in it is found from the
        // working directory, not from the test's own.
        if (!request.working_directory.empty() && chdir(request.working_directory.c_str()) != 0)
            _exit(126);
        for (const auto& [resource, limit] : request.limits) {
            // The hard limit is lowered with the soft one, so a command without privileges cannot
            // raise it again.
            const rlimit both = {limit, limit};
            if (setrlimit(resource, &both) != 0)
                _exit(126);
        }
        if (request.umask)
            ::umask(*request.umask);
        // As a shell starts a command, whatever this test program ignores.
        (void)signal(SIGPIPE, SIG_DFL);
        (void)signal(SIGXFSZ, SIG_DFL);
        // The user comes last: once the process is no longer root, setting its groups would be
        // refused.
        if (request.user && (setgroups(request.groups.size(), request.groups.data()) != 0 ||
                             setgid(*request.user) != 0 || setuid(*request.user) != 0))
            _exit(126);
        // A pending alarm outlives the exec, so it counts for the launcher or the command itself.
        if (request.time_limit_seconds > 0)
            (void)alarm(request.time_limit_seconds);
        // A bare name, such as a launcher's, is looked up in the PATH this process inherited, not
        // in the environment passed on.
        if (program.find('/') == std::string::npos)
            execvpe(program.c_str(), argument_pointers.data(), environment_pointers.data());
        else
            execve(program.c_str(), argument_pointers.data(), environment_pointers.data());
        _exit(127);
    }
    // With this reading end still open here, an endless writer would not notice that the command
    // had gone, and the wait for it below would not return.
    if (input[0] >= 0)
        close(input[0]);
    // The socket's reader sees the end only once this copy is closed. The -1 keeps the close at
    // the end from closing the same number again.
    if (socket_reader >= 0)
        close(std::exchange(output, -1));

    int wait_status = 0;
    bool killed = false;
    if (request.time_limit_seconds > 0)
        killed = killed_past_its_alarm(child, request.time_limit_seconds, wait_status);
    else
        wait_for(child, wait_status);
    // Waited for before the socket is read: the writer got a copy of its writing end at the fork,
    // and read_to_end would not return while that was open.
    if (writer > 0) {
        // Gone with its reader, if not before.
        int writer_status = 0;
        wait_for(writer, writer_status);
    }

    command_result result;
    // A signal is given as a shell gives it: SIGSEGV, 11, as 139 and SIGALRM, 14, as 142.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    // Over its time however it had to be ended.
    if (killed)
        result.status = 128 + SIGALRM;
    // Nobody reads the socket during the run, so the output must fit its buffer; more would block
    // the command at its write.
    if (socket_reader >= 0) {
        result.standard_output = read_to_end(socket_reader);
        close(socket_reader);
    } else if (request.standard_output_path.empty() && !request.standard_output_unread) {
        result.standard_output = read_descriptor(output);
    }
    result.standard_error = read_descriptor(error);
    if (commands_on_windows() && !request.keep_line_ends) {
        result.standard_output = with_unix_line_ends(result.standard_output);
        result.standard_error = with_unix_line_ends(result.standard_error);
    }
    if (output >= 0)
        close(output);
    close(error);
    return result;
}

std::string described(const command_result& result)
{
    return "status " + std::to_string(result.status) + ", standard output \"" + result.standard_output +
           "\", standard error \"" + result.standard_error + "\"";
}

std::vector<std::string> environment_under_strace()
{
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    // run_command replaces the inherited variable, so its options are carried over here. Ours
    // comes last because a later option overrides an earlier one.
    return {std::string("ASAN_OPTIONS=") + (sanitizer_options != nullptr ? sanitizer_options : "") +
            ":detect_leaks=0"};
}

std::string read_file(const std::string& path)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        fail("open " + path);
    std::string content = read_descriptor(descriptor);
    close(descriptor);
    return content;
}

// An existing file is emptied and keeps its mode; a new one gets 0644 less the umask.
void write_file(const std::string& path, const std::string& content)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        fail("open " + path);
    // A write may take only part of the bytes, so each round goes on from where the last one
    // stopped.
    for (std::size_t written = 0; written < content.size();) {
        ssize_t count = write(descriptor, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // A write of nothing sets no errno, and the message would otherwise give an older
            // error's text.
            if (count == 0)
                errno = EIO;
            int error = errno;
            close(descriptor);
            errno = error;
            fail("write " + path);
        }
        written += static_cast<std::size_t>(count);
    }
    // A network file system says only here that the disk was full.
    if (close(descriptor) != 0)
        fail("close " + path);
}

// Asks about the name itself, so a dangling link exists. Any failure counts as absence, also that
// of a folder that may not be searched.
bool file_exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Hidden names are included, and the set puts them in order, so a comparison does not depend on
// the order the folder lists them in.
std::set<std::string> names_in(const std::string& directory)
{
    std::set<std::string> names;
    DIR* folder = opendir(directory.c_str());
    if (folder == nullptr)
        fail("opendir " + directory);
    while (const dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(folder);
    return names;
}
