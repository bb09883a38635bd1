// How the image reaches its destination, decided in one place from what the
// system says about it: replaced by a file written aside, written in place,
// written through a descriptor, or refused.
#pragma once

enum class write_status { written, not_opened, failed };

enum class destination_kind {
    // An empty path names nothing.
    unnamed,
    // /dev/stdout, /dev/stderr, /dev/fd/N, /proc/*/fd/N: the caller's open
    // file, which a rename would take from under its descriptor.
    descriptor,
    // Nothing is there yet.
    absent,
    plain_file,
    // A device, a FIFO, a folder: only an open reaches what it is.
    other_file,
    // The path could not be looked at (a link that leads nowhere, a folder
    // that may not be searched): the open alone can tell.
    unknown,
};

// What is known of the destination. The last four begin true and are set
// false when trying shows otherwise.
struct destination_facts {
    destination_kind kind = destination_kind::unknown;
    // An existing plain file: whether this user may open it for writing.
    bool writable = false;
    // An existing plain file with other hard links, which a rename would
    // leave holding the old image.
    bool other_names = false;
    // A new file can be given the old one's owner and group, permission bits
    // (set-ID bits included), extended attributes and ACL.
    bool attributes_kept = true;
    // The destination's folder takes a new file.
    bool folder_takes_file = true;
    // A file made in that folder can be renamed and removed again: not so in
    // an append-only folder.
    bool aside_removable = true;
    // A rename may put a file in the destination's place: not refused by a
    // sticky folder, not a file mounted over the path, and not a file made
    // where nothing was once the destination has been looked at again.
    bool rename_allowed = true;
};

enum class destination_plan {
    // "fopen file error": nothing is made or changed.
    refuse,
    // The image written whole aside and renamed into place.
    replace,
    // Opened without truncating, locked, room reserved, then written and cut
    // to the image's length.
    in_place,
    // Written at the descriptor's own offset, the caller's file kept.
    through_descriptor,
};

// A run changes a destination only where opening it for writing would, and
// renames over it only where the result is the file writing it in place
// would leave. The manual's table of destinations follows this, case for case.
constexpr destination_plan plan_destination(const destination_facts& facts)
{
    switch (facts.kind) {
    case destination_kind::unnamed:
        return destination_plan::refuse;
    case destination_kind::descriptor:
        return destination_plan::through_descriptor;
    case destination_kind::absent:
        // The open would have to create it in the same folder.
        if (!facts.folder_takes_file)
            return destination_plan::refuse;
        return facts.aside_removable && facts.attributes_kept && facts.rename_allowed
                   ? destination_plan::replace
                   : destination_plan::in_place;
    case destination_kind::other_file:
    case destination_kind::unknown:
        return destination_plan::in_place;
    case destination_kind::plain_file:
        if (!facts.writable)
            return destination_plan::refuse;
        if (facts.other_names || !facts.attributes_kept || !facts.folder_takes_file ||
            !facts.aside_removable || !facts.rename_allowed)
            return destination_plan::in_place;
        return destination_plan::replace;
    }
    return destination_plan::refuse;
}
