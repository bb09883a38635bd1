// What a destination test needs that a host may lack (root, the disposable
// kernel, strace), and the fixture that skips a test this host cannot run by
// name, with its reason, and ends one that left rows out skipped, naming them.
#pragma once

#include "command_case.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The strace the build found, or empty: each destination program is built
// with STRACE_PROGRAM defined.
inline std::string strace_program()
{
    return STRACE_PROGRAM;
}

// Where a row shows what strace saw, outside the folder the row checks.
inline std::string trace_log(const scratch_directory& logs, const char* name)
{
    // strace runs as the row's user.
    EXPECT_EQ(chmod(logs.path.c_str(), 0777), 0);
    return path_in(logs.path, name);
}

// Only the disposable kernel's runner sets this: there alone may a test
// mount or set file flags, which would outlive it elsewhere.
inline bool in_disposable_kernel()
{
    const char* value = std::getenv("IMAGE_TESTS_DISPOSABLE_KERNEL");
    return value != nullptr && std::string(value) == "1";
}

inline const char* const DISPOSABLE_KERNEL_ONLY =
    "mounts and file flags are made only in the disposable kernel, whose runner sets "
    "IMAGE_TESTS_DISPOSABLE_KERNEL=1";

// The cases that hold or answer the command's calls under strace, which
// follows Linux programs alone, skip the Windows commands.
#define SKIP_FOR_WINDOWS()                                                                                   \
    if (!commands_on_windows()) {                                                                            \
    } else                                                                                                   \
        GTEST_SKIP() << "strace follows Linux programs alone"

enum requirement : unsigned {
    NEEDS_ROOT = 1U << 0,
    NEEDS_DISPOSABLE_KERNEL = 1U << 1,
    NEEDS_STRACE = 1U << 2,
    // Rows that lay out links, or give files owners and modes, which the
    // scratch folder's file system may not keep (vfat, exFAT).
    NEEDS_LINKS = 1U << 3,
    NEEDS_MODES = 1U << 4,
};

// Why this host cannot run a test of these needs; empty where it can.
inline std::string needs_unmet(unsigned needs)
{
    std::string reasons;
    auto add = [&reasons](const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; };
    if ((needs & NEEDS_ROOT) != 0 && geteuid() != 0)
        add("giving files to other users and running the command as one needs root, "
            "as the disposable kernel's runner is");
    if ((needs & NEEDS_DISPOSABLE_KERNEL) != 0 && !in_disposable_kernel())
        add(DISPOSABLE_KERNEL_ONLY);
    if ((needs & NEEDS_STRACE) != 0 && strace_program().empty())
        add("strace not found: install it to fail, hold back or signal the command's calls");
    if ((needs & NEEDS_LINKS) != 0 && !links_refused_here().empty())
        add(links_refused_here() + ", which its rows lay out");
    if ((needs & NEEDS_MODES) != 0 && !modes_refused_here().empty())
        add(modes_refused_here() + ", which its rows give files");
    return reasons;
}

// Set by the script with which ctest names, before any test runs, the tests
// this host skips and why (tests/skipped_here.cmake): each test prints its
// reason, if any, and ends at once.
inline bool listing_skips()
{
    const char* value = std::getenv("IMAGE_TESTS_LIST_SKIPS");
    return value != nullptr && *value != '\0';
}

// The fixture of a destination program, given the program's table of the
// tests that need anything, by name; the others run on any host. A row of a
// test that needs what the rest of it does not is named "test/row": the
// host's listing names it too, and the test asks row_needs_unmet().
class destination_needs_test : public testing::Test {
  protected:
    explicit destination_needs_test(const std::map<std::string, unsigned>& table) : needs(&table) {}
    void SetUp() override
    {
        (void)take_rows_not_run();
        const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
        const auto found = needs->find(test.name());
        const std::string unmet = found == needs->end() ? "" : needs_unmet(found->second);
        if (listing_skips()) {
            if (!unmet.empty())
                (void)std::fprintf(stderr, "Skipped on this host: %s.%s: %s\n", test.test_suite_name(),
                                   test.name(), unmet.c_str());
            const std::string rows_of_test = std::string(test.name()) + "/";
            for (const auto& [key, row_needs] : *needs)
                if (const std::string row_unmet = needs_unmet(row_needs);
                    unmet.empty() && key.starts_with(rows_of_test) && !row_unmet.empty())
                    (void)std::fprintf(stderr, "Skipped on this host: %s.%s, the row \"%s\": %s\n",
                                       test.test_suite_name(), test.name(),
                                       key.substr(rows_of_test.size()).c_str(), row_unmet.c_str());
            GTEST_SKIP();
        }
        if (!unmet.empty())
            GTEST_SKIP() << unmet;
    }
    void TearDown() override
    {
        const std::string rows = take_rows_not_run();
        if (!rows.empty())
            GTEST_SKIP() << "the other rows ran; these did not:\n" << rows;
    }

    // Why this host cannot run the row of the running test; empty where it
    // can.
    [[nodiscard]] std::string row_needs_unmet(const std::string& row) const
    {
        const auto found = needs->find(
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + row);
        return found == needs->end() ? "" : needs_unmet(found->second);
    }

  private:
    const std::map<std::string, unsigned>* needs;
};
