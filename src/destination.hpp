// Writing the finished image to the destination the command was given, by
// the plan destination_plan.hpp makes; one file per platform implements it.
#pragma once

#include "destination_plan.hpp"

#include <cstddef>
#include <optional>

write_status write_image(const char* destination, const unsigned char* bytes, std::size_t size);

// Carries out the plan for what a platform's file knows of the destination,
// with that file's write_to_descriptor, write_in_place and replace; replace
// gives nothing when it learnt a fact that calls for another plan. A fact
// only ever turns false, and a destination is looked at again at most once,
// so the plan is made at most a few times.
template <typename destination_type>
write_status write_by_plan(destination_type& where, const unsigned char* bytes, std::size_t size)
{
    for (;;) {
        switch (plan_destination(where.facts)) {
        case destination_plan::refuse:
            return write_status::not_opened;
        case destination_plan::through_descriptor:
            return write_to_descriptor(where, bytes, size);
        case destination_plan::in_place:
            return write_in_place(where, bytes, size);
        case destination_plan::replace:
            if (std::optional<write_status> status = replace(where, bytes, size))
                return *status;
            break;
        }
    }
}
