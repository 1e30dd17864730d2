#pragma once
// The channel facility: opening a name for reading or writing, moving a channel's block to and
// from the host, and closing. Every failure is raised with its error number.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/host.h"
#include "runtime/authority.h"
#include "runtime/channel.h"
#include "runtime/channel_errors.h"
#include "runtime/explanation.h"
#include "runtime/text_store.h"

namespace runtime {

class Channels {
 public:
  static constexpr int kHighest = 255;

  // `explanation` is told the name each channel is opened on.
  Channels(host::Host& host, TextStore& store, Explanation& explanation);
  ~Channels();

  // Opens `name` (used unchanged) as channel `number`; raises the opening's error number.
  void open(std::string_view name, int number, Direction direction);
  // Closes an open channel, a writing one handing over its block first; a number with no open
  // channel is passed over. A failure gives the channel up and is then raised.
  void close(int number);
  // As close, but a file read leaves no witness: for a caller that opens no file for writing
  // before it reads again, so that nothing of this reading would ever be compared.
  void close_forgetting(int number);
  // Closes every open channel at the end of a run. A replacement still open is abandoned: it is
  // removed and the file stays as it was. A failure while closing a channel is handed to
  // `on_failure` and the rest are still closed.
  void close_all(const std::function<void(int error)>& on_failure);

  // The step poll, which also runs inside a wait for input or for an opening that the host
  // cuts short; it may end the run. Without it such a wait fails.
  void set_wait_poll(std::function<void()> poll) { wait_poll_ = std::move(poll); }

  bool is_open(int number) const {
    return number >= 1 && number <= kHighest && open_[number] != nullptr;
  }
  // An open channel, to be looked at: only the channels and their byte I/O change it.
  const Channel& get(int number) const;

 private:
  friend class ByteReader;
  friend class ByteWriter;

  Channel& open_channel(int number) { return *open_[number]; }
  // How a closing channel's new content ends: `commit` hands its last block over and puts its
  // replacement in place; `discard` removes a replacement unwritten, and the file stays as it
  // was (a file written in place has taken the other blocks: it still gets its last one).
  // `forget`: as `commit`, and a file read keeps no witness.
  enum class Closing : std::uint8_t { commit, discard, forget };
  void close_channel(int number, Closing closing);
  void close_device(int number);
  void close_file(int number, Closing closing);
  // Fetches the next block of a reading channel; returns false at the end of the data.
  bool fill(Channel& channel);
  // Hands a writing channel's block to the host, cutting the file first while the cut is
  // pending. A short write gives the channel up and raises 61 (57 on a character device).
  void hand_over(Channel& channel);
  host::Result<host::Handle> open_waiting(std::string_view full_path, host::Access access);
  void open_disk(Channel& channel, std::string_view full_path);
  void open_disk_for_reading(Channel& channel);
  void open_disk_for_writing(Channel& channel);
  void complete_disk(Channel& channel);
  // Creates the missing file at `full_path` exclusively, closes it and opens it again for
  // writing; raises the creation's error, or 70 when the file opened is not the one created.
  host::Handle create_and_open(const std::string& full_path);
  // Raises 70 before a file is made at `full_path` where someone else could have chosen it.
  void refuse_creation_steered_by_others(const std::string& full_path) const;
  void give_up(int number);
  // The error number of a failed request (channel_errors), and raising it.
  std::string full_path_of(std::string_view name, int number);
  int error_for(channel_errors::Request request, const host::Fault& fault);
  [[noreturn]] void raise_failed(channel_errors::Request request, const host::Fault& fault);
  // A file whose close or commit failed: a path/file access error, unless it was a critical
  // error.
  void raise_file_close_fault(const host::Fault& fault);
  [[noreturn]] void raise_transfer_fault(Channel& channel, const host::Fault& fault);
  bool any_disk_channel_on(std::string_view full_path) const;
  // The file read last stays known through a witness until a file is opened for writing: the
  // file opened for writing on the same path must be that very file.
  void keep_witness(const Channel& channel);
  void drop_witness();
  // Raises 70 when the file just opened for writing is not the file read from its path, or is
  // one that someone else could have chosen (authority); the handle is closed first.
  void check_opened_for_writing(const Channel& channel, host::Handle handle);
  bool any_channel_on(Device device) const;

  host::Host& host_;
  TextStore& store_;
  Explanation& explanation_;
  std::array<std::unique_ptr<Channel>, kHighest + 1> open_{};
  std::function<void()> wait_poll_;
  struct Witness {
    std::string full_path;
    host::Handle handle;
  };
  std::optional<Witness> witness_;
  bool closing_all_ = false;  // the run is ending: no file read is kept known any more
  authority::ReadSteering read_steering_;
};

}  // namespace runtime
