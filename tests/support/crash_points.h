#pragma once
// Power cuts replayed from the recorded system calls of a run. The calls come from
// `strace -y -xx -s 65536 -e trace=file,desc` (every string and descriptor path in hex); they
// are replayed on a model of the run's directory, and after every prefix of them the model is
// cut off as a journalling file system in ordered mode may leave it after a power cut:
//
// - written data not yet flushed (fsync of the file, syncfs) may be lost, in pieces of 4 KB
//   (any piece independently, so writes may also land out of order), and so may a pending cut;
// - changes to a directory's names (create, rename, exchange, link, removal) reach the disk in
//   the order they were made, so a cut keeps any prefix of those not yet flushed (fsync of the
//   directory, syncfs);
// - flushing a file says nothing about its name, nor flushing a directory about file data.
//
// At each cut the target's name is looked up: it must hold the old or the new bytes (for the
// guarded rewrite), and at the cut after the last call, when the run has reported success,
// the new bytes.

#include <map>
#include <string>
#include <vector>

namespace support::crash {

// One recorded call: its name, its arguments as written (strings and paths decoded), and
// what it returned.
struct Call {
  std::string name;
  std::vector<std::string> arguments;
  long long result = -1;
  std::string line;  // as recorded, for reports
};

// The calls of a log, in order; lines that are not calls (signals, exits) are left out.
std::vector<Call> parse(const std::string& log);

// The same log without the `occurrence`-th line (from 1) of the call named `name`: a
// deliberately broken sequence. The log is unchanged when there is no such line.
std::string without_call(const std::string& log, const std::string& name, int occurrence);

// The directory the run works in, as it was before the run: every file in it flushed.
struct Scene {
  std::string directory;                     // its absolute path
  std::map<std::string, std::string> files;  // name -> bytes
};

struct Expectation {
  std::string target;  // the target's name in the directory
  std::string old_bytes;
  std::string new_bytes;
  // True for the guarded rewrite: old or new at every cut; otherwise only the cut after the
  // last call is checked.
  bool whole_at_every_cut = true;
};

struct Report {
  int cuts = 0;                     // prefixes of the calls cut off
  long long states = 0;             // disk states looked at
  std::vector<std::string> faults;  // the first states that broke the expectation
};

Report check(const std::vector<Call>& calls, const Scene& scene, const Expectation& expected);

}  // namespace support::crash
