#pragma once
// Descriptors kept open only to spare work later: the directories the walks passed, left for the
// process's end since their close reports nothing, and others whose keepers let them go on
// request (the mount table watched for changes). They are given back at once when the process
// may open no more, so that keeping them never fails an opening that would work without them.

namespace host::posix {

class WayDirectory;

// Keeps `passed` open for the process's end while there are few such; else it is let go.
void keep_spare(WayDirectory passed);
// No longer keeps the directory open on `fd` (which is about to be locked).
void forget_spare(int fd);
// Adds a keeper of a descriptor: `let_go` closes it, true where it had one open.
void keep_spare_by(bool (*let_go)());
// Lets go of every kept directory, and asks every keeper to let go: true where that closed a
// descriptor, so that an opening that found the process's descriptors used up may be made again.
bool give_back_spare_descriptors();

}  // namespace host::posix
