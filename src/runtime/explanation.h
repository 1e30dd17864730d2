#pragma once
// Why a run failed, in one line for the person who ran it, written to standard error only when
// they asked for it (KOSLAN_EXPLAIN=1); the fixed report on standard output never changes.
//
// The line is gathered while the run goes: the patch run names the step in words, the channels
// name the file a step works on (its DOS full path), and whoever learns why a request failed
// adds a fact ("the name app.conf was cut to 8.3 as APP.CON"). At the end the host's own view
// of its last failed request (the file as the host names it, and its error) joins them:
//   koslan2: step 6, opening the target for reading D:\APP.CON (/home/u/app.con): no such file
//   or directory; the name app.conf was cut to 8.3 as APP.CON
// Without the host's view the report's message stands as the cause:
//   koslan2: step 4, reading item 2 (the target's name) of the settings file C:\W\KOSLAN.CFG:
//   Input past end of file; ...
// Names may hold any byte: the line shows control bytes, DEL and bytes of no printable UTF-8
// character as \xHH, so that it stays one line and a terminal acts on nothing in it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class Explanation {
 public:
  // The step now running, in words ("step 6, opening the target for reading"), and the channel
  // it works on (0 for none); forgets the facts of the step before.
  void begin_step(std::string words, int channel);
  // The name a channel is being opened on: the DOS full path of a file, or a device's name.
  void name_channel(int channel, std::string name);
  // A fact that tells why the step failed, noted by whoever knows it.
  void note(std::string fact);

  // The whole line, without its line end: the step, the file, the host's name of it and its
  // detail (either may be empty) or the report's message as the cause when the host said
  // nothing, then the facts.
  std::string line(std::string_view message, std::string_view host_detail,
                   std::string_view host_path = {}) const;

 private:
  std::string step_;
  int channel_ = 0;
  std::map<int, std::string> names_;
  std::vector<std::string> facts_;
};

}  // namespace runtime
