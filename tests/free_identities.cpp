// Numbers free for a user and a group: no passwd or group entry, and outside
// the ranges /etc/subuid and /etc/subgid hand to containers.
#include "free_identities.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Where the numbers are looked for: above the accounts Debian makes for
// people and below those it reserves (60000 and on).
constexpr unsigned LOWEST = 20000;
constexpr unsigned HIGHEST = 59999;

struct number_range {
    unsigned long first;
    unsigned long count;
};

// The ranges a file of lines name:first:count hands out.
std::vector<number_range> ranges_in(const char* path)
{
    std::vector<number_range> ranges;
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return ranges;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string text = line;
        std::size_t first = text.find(':');
        std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        ranges.push_back({std::strtoul(text.c_str() + first + 1, nullptr, 10),
                          std::strtoul(text.c_str() + second + 1, nullptr, 10)});
    }
    (void)std::fclose(file);
    return ranges;
}

bool handed_out(unsigned number, const std::vector<number_range>& ranges)
{
    return std::ranges::any_of(ranges, [number](const number_range& range) {
        return number >= range.first && number - range.first < range.count;
    });
}

} // namespace

const free_identities& identities_free_here()
{
    static const free_identities identities = [] {
        const std::vector<number_range> user_ranges = ranges_in("/etc/subuid");
        const std::vector<number_range> group_ranges = ranges_in("/etc/subgid");
        // A number that is neither a user's nor a group's, so that it serves
        // as both.
        auto is_free = [&](unsigned number) {
            return getpwuid(number) == nullptr && getgrgid(number) == nullptr &&
                   !handed_out(number, user_ranges) && !handed_out(number, group_ranges);
        };
        std::random_device seed;
        unsigned next = LOWEST + seed() % (HIGHEST - LOWEST + 1);
        std::vector<unsigned> found;
        for (unsigned tried = 0; found.size() < 5 && tried <= HIGHEST - LOWEST; ++tried) {
            if (is_free(next))
                found.push_back(next);
            next = next == HIGHEST ? LOWEST : next + 1;
        }
        if (found.size() < 5)
            throw std::runtime_error("no free user or group numbers between " + std::to_string(LOWEST) +
                                     " and " + std::to_string(HIGHEST));
        return free_identities{found[0], found[1], found[2], found[3], found[4]};
    }();
    return identities;
}
