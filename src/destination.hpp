// Writing the finished image to the destination the command was given, by
// the plan destination_plan.hpp makes; one file per platform implements it.
#pragma once

#include "destination_plan.hpp"

#include <cstddef>

write_status write_image(const char* destination, const unsigned char* bytes, std::size_t size);
