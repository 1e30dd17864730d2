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

// What a power cut may lose, as the file system under the run keeps it. The default is the
// journalling file system in ordered mode above.
struct LossModel {
  // Name changes not yet flushed reach the disk in the order they were made (any prefix is
  // kept); when false any of them may be kept or lost on its own, and a rename over an existing
  // name is two changes, the removal of the old entry and the move of the new one (FAT and NTFS
  // written without a journal).
  bool names_in_order = true;
  enum class Flush {
    holds,       // makes what it names durable
    everything,  // makes the whole file system durable (the driver flushes its device)
    nothing,     // answers success and keeps nothing (the driver does not flush)
  };
  Flush file_flush = Flush::holds;
  Flush directory_flush = Flush::holds;
  Flush file_system_flush = Flush::holds;  // syncfs
};

// Which states a cut left, before the run reported success and after it.
struct Seen {
  bool old_bytes = false;
  bool new_bytes = false;
  bool missing = false;  // no file under the target's name
  bool mixed = false;    // bytes that are neither old nor new
};

struct Report {
  int cuts = 0;                     // prefixes of the calls cut off
  long long states = 0;             // disk states looked at
  std::vector<std::string> faults;  // the first states that broke the expectation
  Seen before_success;
  Seen after_success;
};

Report check(const std::vector<Call>& calls, const Scene& scene, const Expectation& expected,
             const LossModel& model = {});

// The states seen, in words: "old, new" (in that order), then "missing", "mixed".
std::string describe(const Seen& seen);

}  // namespace support::crash
