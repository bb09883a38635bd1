// The one decision of how a destination is written, case for case as the
// manual's table of destinations gives it.
#include "destination_plan.hpp"

#include <gtest/gtest.h>

namespace {

// One row of the table: the facts go to plan_destination, its answer is compared with expected,
// and name labels a failure. The rows are brace lists, so they depend on this order of members.
struct plan_case {
    const char* name;
    destination_facts facts;
    destination_plan expected;
};

// Sets the kind alone; the other facts stay as destination_facts initializes them, so rows built
// on this rest on those defaults.
destination_facts with_kind(destination_kind kind)
{
    destination_facts facts;
    facts.kind = kind;
    return facts;
}

// A plain file the open gave, named by the path itself, of one name.
destination_facts plain_file()
{
    // An opened destination with no more facts set is expected in place; these two turn the
    // expected plan into replace.
    destination_facts facts = with_kind(destination_kind::opened);
    facts.plain_file = true;
    facts.named_directly = true;
    return facts;
}

// The facts come by value, so a change touches this call's copy alone. The callable must take them
// by reference, or its change is lost.
template <typename change_type> destination_facts changed(destination_facts facts, change_type change)
{
    change(facts);
    return facts;
}

TEST(destination_plan, follows_the_manual_table)
{
    // The last four rows each alter one fact of plain_file(), and the plan goes from replace to
    // in_place. folder_keeps_names does that there, yet leaves an absent destination at create.
    const plan_case cases[] = {
        {"an empty path", with_kind(destination_kind::unnamed), destination_plan::refuse},
        {"an open refused (permissions, a read-only mount, an immutable file, a missing folder)",
         with_kind(destination_kind::refused), destination_plan::refuse},
        {"one of the run's descriptors", with_kind(destination_kind::descriptor),
         destination_plan::through_descriptor},
        {"nothing there yet", with_kind(destination_kind::absent), destination_plan::create},
        {"nothing there yet, in an append-only folder",
         changed(with_kind(destination_kind::absent), [](auto& facts) { facts.folder_keeps_names = true; }),
         destination_plan::create},
        {"a link that leads nowhere", with_kind(destination_kind::dangling_link),
         destination_plan::create_through_link},
        {"a device, a FIFO, another process's descriptor", with_kind(destination_kind::opened),
         destination_plan::in_place},
        {"a plain file of one name, named by the path", plain_file(), destination_plan::replace},
        {"a plain file reached through a link, a junction or a mount point",
         changed(plain_file(), [](auto& facts) { facts.named_directly = false; }),
         destination_plan::in_place},
        {"a plain file with other names",
         changed(plain_file(), [](auto& facts) { facts.other_names = true; }), destination_plan::in_place},
        {"a plain file with set-ID bits", changed(plain_file(), [](auto& facts) { facts.set_id = true; }),
         destination_plan::in_place},
        {"a plain file in an append-only folder",
         changed(plain_file(), [](auto& facts) { facts.folder_keeps_names = true; }),
         destination_plan::in_place},
    };
    for (const plan_case& test : cases) {
        SCOPED_TRACE(test.name);
        // EXPECT rather than ASSERT, so one failing row does not hide those after it.
        EXPECT_EQ(plan_destination(test.facts), test.expected);
    }
}

} // namespace
