// The one decision of how a destination is written, case for case as the
// manual's table of destinations gives it.
#include "destination_plan.hpp"

#include <gtest/gtest.h>

namespace {

struct plan_case {
    const char* name;
    destination_facts facts;
    destination_plan expected;
};

destination_facts plain_file()
{
    destination_facts facts;
    facts.kind = destination_kind::plain_file;
    facts.writable = true;
    return facts;
}

destination_facts with_kind(destination_kind kind)
{
    destination_facts facts;
    facts.kind = kind;
    return facts;
}

template <typename change_type> destination_facts changed(destination_facts facts, change_type change)
{
    change(facts);
    return facts;
}

TEST(destination_plan, follows_the_manual_table)
{
    const plan_case cases[] = {
        {"an empty path", with_kind(destination_kind::unnamed), destination_plan::refuse},
        {"a descriptor's path", with_kind(destination_kind::descriptor),
         destination_plan::through_descriptor},
        {"nothing there yet", with_kind(destination_kind::absent), destination_plan::replace},
        {"nothing there, in a folder that takes no new file",
         changed(with_kind(destination_kind::absent), [](auto& facts) { facts.folder_takes_file = false; }),
         destination_plan::refuse},
        {"nothing there, and the rename refused",
         changed(with_kind(destination_kind::absent), [](auto& facts) { facts.rename_allowed = false; }),
         destination_plan::in_place},
        {"a device, a FIFO, a folder", with_kind(destination_kind::other_file), destination_plan::in_place},
        {"a path that cannot be looked at", with_kind(destination_kind::unknown), destination_plan::in_place},
        {"a plain file of one name this user may write", plain_file(), destination_plan::replace},
        {"a plain file this user may not write",
         changed(plain_file(), [](auto& facts) { facts.writable = false; }), destination_plan::refuse},
        {"a plain file this user may not write, with other names",
         changed(plain_file(),
                 [](auto& facts) {
                     facts.writable = false;
                     facts.other_names = true;
                 }),
         destination_plan::refuse},
        {"a plain file with other names",
         changed(plain_file(), [](auto& facts) { facts.other_names = true; }), destination_plan::in_place},
        {"a plain file whose owner, mode or attributes a new file cannot take",
         changed(plain_file(), [](auto& facts) { facts.attributes_kept = false; }),
         destination_plan::in_place},
        {"a plain file in a folder that takes no new file",
         changed(plain_file(), [](auto& facts) { facts.folder_takes_file = false; }),
         destination_plan::in_place},
        {"a plain file a rename may not replace (a sticky folder, a mount)",
         changed(plain_file(), [](auto& facts) { facts.rename_allowed = false; }),
         destination_plan::in_place},
    };
    for (const plan_case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(plan_destination(test.facts), test.expected);
    }
}

} // namespace
