// The destination's steps carried out in the order destination_plan.hpp
// gives them, from one look, and one more where a file was made at the name
// meanwhile.
#include "destination.hpp"

namespace {

// What the run holds of the destination, let go as its owner goes: the
// temporary file, in the way of git's tempfile, removed unless named, and
// then what the look opened, the folder the temporary name is in among it.
struct held_destination {
    destination& where;
    explicit held_destination(destination& held) : where(held) {}
    held_destination(const held_destination&) = delete;
    held_destination& operator=(const held_destination&) = delete;
    ~held_destination()
    {
        remove_temporary_file(where);
        forget(where);
    }
};

step_status carry_out(destination& where, destination_step step, const unsigned char* bytes, std::size_t size)
{
    switch (step) {
    case destination_step::through_descriptor:
        return write_through_descriptor(where, bytes, size);
    case destination_step::create_unnamed:
        return create_unnamed(where, bytes, size);
    case destination_step::create_by_rename:
        return create_by_rename(where, bytes, size);
    case destination_step::create_at_name:
        return create_at_name(where, bytes, size);
    case destination_step::create_through_link:
        return create_through_link(where, bytes, size);
    case destination_step::make_like_old:
        return make_like_old(where, bytes, size);
    case destination_step::name_over_old:
        return name_over_old(where);
    case destination_step::checked_rename:
        return checked_rename(where);
    case destination_step::in_place:
        return write_in_place(where, bytes, size);
    default:
        return step_status::failed;
    }
}

} // namespace

write_status write_image(const char* path, const unsigned char* bytes, std::size_t size)
{
    held_destination held{the_destination()};
    destination& where = held.where;
    // An empty path names nothing to look at.
    destination_facts facts =
        *path == '\0' ? destination_facts{.kind = destination_kind::unnamed} : look_at(where, path);
    bool looked_again = false;
    destination_step step = first_step(facts);
    while (!is_end(step)) {
        if (step == destination_step::look_again) {
            forget(where);
            facts = look_at(where, path);
            looked_again = true;
            step = first_step(facts);
            continue;
        }
        step = next_step(step, carry_out(where, step, bytes, size), facts, looked_again);
        // Nothing is left beside the destination once no step needs it: not
        // while the old file is written in place, nor at the second look.
        if (!replaces(step) && !is_end(step))
            remove_temporary_file(where);
    }
    if (step == destination_step::written)
        return write_status::written;
    return step == destination_step::not_opened ? write_status::not_opened : write_status::failed;
}
