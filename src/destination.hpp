// Writing the finished image to the destination the command was given: one
// look at what opening it gives, the steps destination_plan.hpp chooses from
// that and from what each step did, and each platform's way of carrying a
// step out, declared here and defined once per platform.
#pragma once

#include "destination_plan.hpp"

#include <cstddef>

write_status write_image(const char* path, const unsigned char* bytes, std::size_t size);

// What looking at the destination opened, and the temporary file, held until the
// run is done; defined by each platform.
struct destination;

// The run's one destination: it holds paths too large for a small stack.
destination& the_destination();

// Opens the destination as an open for writing would, without truncating
// or creating it, and tells what that gave; the path is not empty.
destination_facts look_at(destination& where, const char* path);
// Closes what looking at it opened and no writing took.
void forget(destination& where);

// The temporary file is removed, with its temporary name, unless it was given the
// destination's name; the owner in destination.cpp calls this as it goes.
void remove_temporary_file(destination& where);

// The steps, each as destination_plan.hpp describes it.
step_status write_through_descriptor(destination& where, const unsigned char* bytes, std::size_t size);
step_status create_unnamed(const destination& where, const unsigned char* bytes, std::size_t size);
step_status create_by_rename(destination& where, const unsigned char* bytes, std::size_t size);
step_status create_at_name(destination& where, const unsigned char* bytes, std::size_t size);
step_status create_through_link(destination& where, const unsigned char* bytes, std::size_t size);
step_status make_like_old(destination& where, const unsigned char* bytes, std::size_t size);
step_status name_over_old(destination& where);
step_status checked_rename(destination& where);
step_status write_in_place(destination& where, const unsigned char* bytes, std::size_t size);
