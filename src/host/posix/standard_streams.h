#pragma once
// Standard input, output and error that the process was started without are held on the null
// device, so that no file of the run keeps their numbers and receives its reports. Nothing is
// asked at start: the system gives an opening the lowest free number, so the first one that
// returns 3 or more proves all three open. Every descriptor the host opens by name before that
// passes through clear_of_standard_streams: the terminal, the stand-in and the files the host
// opens and creates (the run opens its settings file before any other file).

namespace host::posix {

// `fd` itself once the standard streams are known to be open; a descriptor that took a
// standard stream's number is moved above them, and every closed one is then held. -1 (errno
// kept) for -1 or when the move fails.
int clear_of_standard_streams(int fd);

}  // namespace host::posix
