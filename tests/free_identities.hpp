// Users and groups that no account of this machine has, found when the tests
// run, for the cases that give files to other users and run the command as
// one: what such a case leaves belongs to no one real.
#pragma once

#include <sys/types.h>

struct free_identities {
    // The user the command runs as, in the group of the same number.
    uid_t runner;
    // A second user, in the group of the same number.
    uid_t other_user;
    // A group the runner and the other user share.
    gid_t shared_group;
    // An owner and a group for a file that root writes.
    uid_t owner;
    gid_t owner_group;
};

// Found once, the first time it is asked; only root gives files away, so
// only root asks.
const free_identities& identities_free_here();
