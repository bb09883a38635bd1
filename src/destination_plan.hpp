// How the image reaches its destination, decided in one place: the first
// step from what opening the destination told, and from what each step did
// the next, every fallback among them. Each platform carries the steps out.
#pragma once

enum class write_status { written, not_opened, failed };

enum class destination_kind {
    // An empty path names nothing.
    unnamed,
    // The system refused the open for writing for a reason other than that
    // nothing is there: permissions, a read-only file system, an immutable
    // file, a file another program holds, a folder, a missing folder.
    refused,
    // One of this run's own descriptors (/dev/stdout, /dev/fd/N), which a
    // rename would take from under the caller.
    descriptor,
    // Nothing is there: the folder is, and the name in it is free.
    absent,
    // The name is a link that leads to nothing yet.
    dangling_link,
    // The open gave a file.
    opened,
};

// What the one look at the destination learnt, from the file the open gave.
struct destination_facts {
    destination_kind kind = destination_kind::refused;
    // A regular file, not a device, a FIFO or a terminal.
    bool plain_file = false;
    // The path's own last name is that file: not a link, a junction or a
    // mount point, which a rename would replace instead of the file.
    bool named_directly = false;
    // Other hard links, which a rename would leave holding the old image.
    bool other_hard_links = false;
    // Set-user-ID or set-group-ID bits, which a write in place leaves as the
    // system decides.
    bool set_id = false;
    // The folder keeps every name made in it (append-only): a file made
    // beside the destination could be neither renamed nor removed.
    bool folder_append_only = false;
};

enum class destination_step {
    // Written at the descriptor's own offset, the caller's file kept.
    through_descriptor,
    // Written to a new file that has no name yet, given the name once whole
    // by a call that replaces nothing.
    create_unnamed,
    // Written to a new file under a temporary name beside the destination,
    // renamed to its name once whole by a call that replaces nothing.
    create_by_rename,
    // Made at its name by an open that creates it and nothing else, then
    // written in place.
    create_at_name,
    // Created by the open that follows the link, so that the system's rules
    // for links apply, then written.
    create_through_link,
    // A new file made beside the old one, written, and made like it: the
    // same owner, permissions, attributes and flags, or none.
    make_like_old,
    // The temporary file given the destination's name over the old one, replacing
    // only the file the look opened.
    name_over_old,
    // Where the names cannot be exchanged: the name checked to lead to the
    // file the look opened, then the temporary file renamed over it.
    checked_rename,
    // Through the descriptor the open gave: locked, room reserved, then
    // written and cut to the image's length.
    in_place,
    // A file was made at the name after the look: it is looked at again.
    look_again,
    // The ends of a run.
    written,
    not_opened,
    failed,
};

// What a step did, on every platform.
enum class step_status {
    done,
    // The system would not let it be done: permissions, a full folder.
    refused,
    // A write, or the close that reports it, failed.
    failed,
    // The system or its file system cannot do it this way.
    unsupported,
    // Another file holds the name: made meanwhile, or put there since the
    // look. It is left as it is.
    taken,
    // No room for a second copy of the image.
    no_room,
    // The temporary file cannot end up as the write in place would leave the old.
    differs,
};

// The manual's table of destinations, case for case.
constexpr destination_step first_step(const destination_facts& facts)
{
    switch (facts.kind) {
    case destination_kind::unnamed:
    case destination_kind::refused:
        return destination_step::not_opened;
    case destination_kind::descriptor:
        return destination_step::through_descriptor;
    case destination_kind::absent:
        return destination_step::create_unnamed;
    case destination_kind::dangling_link:
        return destination_step::create_through_link;
    case destination_kind::opened:
        if (facts.plain_file && facts.named_directly && !facts.other_hard_links && !facts.set_id &&
            !facts.folder_append_only)
            return destination_step::make_like_old;
        return destination_step::in_place;
    }
    return destination_step::not_opened;
}

constexpr bool is_end(destination_step step)
{
    return step == destination_step::written || step == destination_step::not_opened ||
           step == destination_step::failed;
}

// Whether the step works on the temporary file that replaces the old one.
constexpr bool replaces(destination_step step)
{
    return step == destination_step::make_like_old || step == destination_step::name_over_old ||
           step == destination_step::checked_rename;
}

// The step after one that did what the status says. looked_again: the
// destination has been looked at twice already, and a name taken once more
// is left to whoever races for it.
constexpr destination_step next_step(destination_step step, step_status did, const destination_facts& facts,
                                     bool looked_again)
{
    if (did == step_status::failed)
        return destination_step::failed;
    if (replaces(step)) {
        // Whatever keeps the temporary file from standing in for the old one (no
        // room for it, a folder that takes no new file, a file that differs,
        // a rename refused, a file put at the name since the look) leaves
        // the old one to be written in place, as a plain write would.
        if (did != step_status::done)
            return did == step_status::unsupported && step == destination_step::name_over_old
                       ? destination_step::checked_rename
                       : destination_step::in_place;
        return step == destination_step::make_like_old ? destination_step::name_over_old
                                                       : destination_step::written;
    }
    switch (did) {
    case step_status::done:
        return destination_step::written;
    case step_status::taken:
        // Another run, or another user of a shared folder, made a file there
        // after the look: it is judged as that file, once.
        return looked_again ? destination_step::not_opened : destination_step::look_again;
    case step_status::unsupported:
        // Where nothing is unnamed, a file under a temporary name; where the folder keeps
        // names it could not be renamed, and where the file system can
        // neither rename without replacing nor give a second name it would
        // stay private: there the file is made at its name.
        if (step == destination_step::create_unnamed && !facts.folder_append_only)
            return destination_step::create_by_rename;
        if (step == destination_step::create_unnamed || step == destination_step::create_by_rename)
            return destination_step::create_at_name;
        return destination_step::not_opened;
    default:
        return destination_step::not_opened;
    }
}
