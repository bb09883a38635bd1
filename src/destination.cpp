// The destination's one decision carried out: the plan made from one look,
// with one more look where a file was made at the name meanwhile.
#include "destination.hpp"

namespace {

write_status write_by_plan(destination& where, const char* path, const destination_facts& facts,
                           const unsigned char* bytes, std::size_t size, bool looked_again)
{
    switch (plan_destination(facts)) {
    case destination_plan::refuse:
        return write_status::not_opened;
    case destination_plan::through_descriptor:
        return write_through_descriptor(where, bytes, size);
    case destination_plan::create:
        switch (create(where, bytes, size)) {
        case create_status::written:
            return write_status::written;
        case create_status::not_opened:
            return write_status::not_opened;
        case create_status::failed:
            return write_status::failed;
        case create_status::taken:
            // Another run, or another user of a shared folder, made a file
            // there after the look: it is judged as that file, once; made
            // and gone again, it is left to whoever races for it.
            if (looked_again)
                return write_status::not_opened;
            forget(where);
            return write_by_plan(where, path, look_at(where, path), bytes, size, true);
        }
        return write_status::failed;
    case destination_plan::create_through_link:
        return create_through_link(where, bytes, size);
    case destination_plan::replace:
        switch (replace(where, bytes, size)) {
        case replace_status::written:
            return write_status::written;
        case replace_status::not_opened:
            return write_status::not_opened;
        case replace_status::failed:
            return write_status::failed;
        case replace_status::in_place:
            return write_in_place(where, bytes, size);
        }
        return write_status::failed;
    case destination_plan::in_place:
        return write_in_place(where, bytes, size);
    }
    return write_status::failed;
}

} // namespace

write_status write_image(const char* path, const unsigned char* bytes, std::size_t size)
{
    destination& where = the_destination();
    write_status status = write_by_plan(where, path, look_at(where, path), bytes, size, false);
    forget(where);
    return status;
}
