#pragma once
// Standard input, output and error that the process was started without are held on the null
// device before anything else is opened, so that no file of the run takes their numbers and
// receives its reports. Every later opening, the walk's directories and the witnesses
// included, then gets a number above them.

namespace host::posix {

void hold_standard_streams();

}  // namespace host::posix
