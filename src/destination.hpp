// Writing the finished image to the destination the command was given: one
// look at what opening it gives, the plan destination_plan.hpp makes of
// that, and each platform's way of carrying the plan out, declared here and
// defined once per platform.
#pragma once

#include "destination_plan.hpp"

#include <cstddef>

write_status write_image(const char* path, const unsigned char* bytes, std::size_t size);

// What looking at the destination opened, held until the run is done;
// defined by each platform.
struct destination;

// The run's one destination: it holds paths too large for a small stack.
destination& the_destination();

// Opens the destination as an open for writing would, without truncating
// or creating it, and tells what that gave.
destination_facts look_at(destination& where, const char* path);
// Closes what looking at it opened and no writing took.
void forget(destination& where);

write_status write_through_descriptor(destination& where, const unsigned char* bytes, std::size_t size);

// taken: a file was made at the name meanwhile, and was left as it is.
enum class create_status { written, not_opened, failed, taken };
create_status create(destination& where, const unsigned char* bytes, std::size_t size);

write_status create_through_link(destination& where, const unsigned char* bytes, std::size_t size);

// in_place: no new file could stand for the old one, which is as it was.
enum class replace_status { written, not_opened, failed, in_place };
replace_status replace(destination& where, const unsigned char* bytes, std::size_t size);

write_status write_in_place(destination& where, const unsigned char* bytes, std::size_t size);
