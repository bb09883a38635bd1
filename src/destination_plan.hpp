// How the image reaches its destination, decided in one place from what
// opening the destination told: created, replaced by a new file, written in
// place, written through a descriptor, or refused.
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
    bool other_names = false;
    // Set-user-ID or set-group-ID bits, which a write in place leaves as the
    // system decides.
    bool set_id = false;
    // The folder keeps every name made in it (append-only): a file made
    // beside the destination could be neither renamed nor removed.
    bool folder_keeps_names = false;
};

enum class destination_plan {
    // "fopen file error": nothing is made or changed.
    refuse,
    // Written at the descriptor's own offset, the caller's file kept.
    through_descriptor,
    // Written to a new file that has no name yet, given the name once whole
    // by a call that replaces nothing.
    create,
    // Created by the open that follows the link, so that the system's rules
    // for links apply, then written.
    create_through_link,
    // Written to a new file beside it and renamed over it, where the new
    // file ends up as the write in place would leave the old one; otherwise
    // written in place.
    replace,
    // Through the descriptor the open gave: locked, room reserved, then
    // written and cut to the image's length.
    in_place,
};

// The manual's table of destinations follows this, case for case.
constexpr destination_plan plan_destination(const destination_facts& facts)
{
    switch (facts.kind) {
    case destination_kind::unnamed:
    case destination_kind::refused:
        return destination_plan::refuse;
    case destination_kind::descriptor:
        return destination_plan::through_descriptor;
    case destination_kind::absent:
        return destination_plan::create;
    case destination_kind::dangling_link:
        return destination_plan::create_through_link;
    case destination_kind::opened:
        if (facts.plain_file && facts.named_directly && !facts.other_names && !facts.set_id &&
            !facts.folder_keeps_names)
            return destination_plan::replace;
        return destination_plan::in_place;
    }
    return destination_plan::refuse;
}
