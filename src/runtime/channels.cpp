#include "runtime/channels.h"

#include "runtime/channel_errors.h"
#include "runtime/devices.h"
#include "runtime/failure.h"
#include "runtime/full_path.h"
#include "runtime/messages.h"

namespace runtime {
namespace {

using channel_errors::Request;

// The block's bookkeeping charged with it: handle, counts, flags, width and column.
constexpr std::size_t kChannelBookkeeping = 40;

// Rounds up to an even count: 5 gives 6, and 6 stays 6.
std::size_t even(std::size_t bytes) {
  return (bytes + 1) & ~std::size_t{1};
}

bool cut_short(const host::Fault& fault) {
  return fault.kind == host::Fault::Kind::cut_short;
}

}  // namespace

Channels::Channels(host::Host& host, TextStore& store, Explanation& explanation)
    : host_(host), store_(store), explanation_(explanation) {
  host_.set_opening_rule(authority::may_open);
}

// The witness is a handle held apart from the table, so closing the channels does not release it.
Channels::~Channels() {
  drop_witness();
}

// The number must have passed is_open(): an empty slot would be dereferenced here.
const Channel& Channels::get(int number) const {
  return *open_[number];
}

void Channels::open(std::string_view name, int number, Direction direction) {
  if (name.empty()) failure::raise(messages::kBadFileNameOrNumber);
  auto channel = std::make_unique<Channel>(number, direction, devices::find(name));
  explanation_.name_channel(number, std::string{name});
  std::string path;
  if (!channel->is_device()) path = full_path_of(name, number);
  if (is_open(number)) failure::raise(messages::kFileAlreadyOpen);
  host_.steer_next_openings(authority::steerers_of(path, read_steering_));
  if (channel->is_device()) {
    channel->transfer_ =
        devices::open(*channel, name.substr(5), any_channel_on(channel->device()), host_);
  } else {
    open_disk(*channel, path);
  }
  open_[number] = std::move(channel);
}

// The full path of a file's name. A name the 8.3 rule cut is refused (64) where its directory
// holds an entry under the name as typed: the cut name would reach another file than the one
// meant (APP.CON for app.conf), or none, and nothing would say why.
std::string Channels::full_path_of(std::string_view name, int number) {
  full_path::Notes notes;
  std::string path;
  try {
    path = full_path::build(name, host_, notes);
  } catch (const failure::Raised&) {
    if (!notes.broken_rule.empty()) explanation_.note(notes.broken_rule);
    if (notes.long_name) {
      explanation_.note(
          "the ways around: cd into the file's directory and give its name alone, map a drive "
          "onto that directory (KOSLAN_DRIVE_D=/its/path and D:\\NAME.EXT), or give the file an "
          "8.3 link");
    }
    throw;
  }
  explanation_.name_channel(number, path);
  for (const full_path::Cut& cut : notes.cuts) {
    explanation_.note("the name " + cut.typed + " was cut to 8.3 as " + cut.kept);
  }
  for (const full_path::Cut& cut : notes.cuts) {
    if (!host_.holds_entry(cut.directory, cut.typed)) continue;
    explanation_.note(cut.typed + " is there under its long name, and the run reaches no other " +
                      (cut.last ? "file in its place: give it an 8.3 name or an 8.3 link"
                                : "directory in its place: cd into it and give a relative name, "
                                  "or map a drive to it"));
    failure::raise(messages::kBadFileName);
  }
  return path;
}

void Channels::open_disk(Channel& channel, std::string_view full_path) {
  channel.full_path_ = full_path;
  if (channel.direction() == Direction::reading) {
    open_disk_for_reading(channel);
  } else {
    open_disk_for_writing(channel);
  }
  complete_disk(channel);
}

// A wait that the host cut short is asked again after the step poll, which may end the run.
host::Result<host::Handle> Channels::open_waiting(std::string_view full_path, host::Access access) {
  host::Result<host::Handle> opened = host_.open(full_path, access);
  while (wait_poll_ && cut_short(opened.fault)) {
    wait_poll_();
    opened = host_.open(full_path, access);
  }
  return opened;
}

void Channels::open_disk_for_reading(Channel& channel) {
  host::Result<host::Handle> opened = open_waiting(channel.full_path_, host::Access::read_only);
  if (!opened.ok()) raise_failed(Request::open_to_read, opened.fault);
  // A file the host can say nothing of, as to who chose it, is not read on anyone's behalf.
  const std::optional<host::Steering> steering = host_.steering(opened.value);
  if (!steering) {
    host_.close(opened.value);
    failure::raise(messages::kPermissionDenied);
  }
  channel.transfer_.handle = opened.value;
  read_steering_.emplace_back(channel.full_path_, *steering);
}

// A file missing at the opening for writing is created, closed and opened again, also one that
// was read from that path and is gone now. The creation is exclusive (a name that appears
// meanwhile is neither followed nor emptied), and the file opened again must be the one created.
void Channels::open_disk_for_writing(Channel& channel) {
  if (any_disk_channel_on(channel.full_path_)) failure::raise(messages::kFileAlreadyOpen);
  host::Result<host::Handle> opened = open_waiting(channel.full_path_, host::Access::write_only);
  if (!opened.ok()) {
    const int error = error_for(Request::open_to_write, opened.fault);
    if (error != channel_errors::kCreateIt) {
      drop_witness();
      failure::raise(error);
    }
    opened.value = create_and_open(channel.full_path_);
  }
  check_opened_for_writing(channel, opened.value);
  channel.transfer_.handle = opened.value;
}

// A file the run makes is its own user's, and no one else may write it; the way to it is the one
// the reading found, if the file was read from there. Where anyone but root and the run's user
// could have chosen that way or the name (through a directory, a link, a mount or the settings
// file), nothing is made: making a file on their behalf is left to them.
void Channels::refuse_creation_steered_by_others(const std::string& full_path) const {
  bool steered = !authority::steerers_of(full_path, read_steering_).empty();
  for (const auto& [path, steering] : read_steering_) {
    if (path == full_path && !steering.steerers.empty()) steered = true;
  }
  if (steered) failure::raise(messages::kPermissionDenied);
}

// The file read from that path, if any, is no longer under the name; the new file holds its lines
// and lets nobody use them who could not use that file.
host::Handle Channels::create_and_open(const std::string& full_path) {
  std::optional<host::Handle> read_there;
  if (witness_ && witness_->full_path == full_path) read_there = witness_->handle;
  if (!read_there) drop_witness();
  refuse_creation_steered_by_others(full_path);
  host::Result<host::Handle> created = host_.create(full_path, read_there);
  drop_witness();
  if (!created.ok()) raise_failed(Request::create, created.fault);
  // The new file stays known while it is closed and opened again: a file put under its name in
  // between is not the one to write.
  host::Result<host::Handle> made = host_.witness(created.value);
  const host::Fault closed = host_.close(created.value);
  if (!made.ok()) raise_failed(Request::open_created, made.fault);
  const auto forget_made = [&] { host_.close(made.value); };
  if (closed.kind == host::Fault::Kind::critical) {
    forget_made();
    failure::raise_if_critical(closed);
  }
  host::Result<host::Handle> opened = open_waiting(full_path, host::Access::write_only);
  if (!opened.ok()) {
    forget_made();
    raise_failed(Request::open_created, opened.fault);
  }
  const bool same = host_.same_file(made.value, opened.value);
  forget_made();
  if (!same) {
    host_.close(opened.value);
    failure::raise(messages::kPermissionDenied);
  }
  return opened.value;
}

void Channels::check_opened_for_writing(const Channel& channel, host::Handle handle) {
  const bool read_here = witness_ && witness_->full_path == channel.full_path_;
  const bool same = !read_here || host_.same_file(witness_->handle, handle);
  drop_witness();
  const std::optional<host::Steering> steering = host_.steering(handle);
  if (same && steering && authority::may_open(*steering)) return;
  host_.close(handle);
  failure::raise(messages::kPermissionDenied);
}

void Channels::keep_witness(const Channel& channel) {
  drop_witness();
  host::Result<host::Handle> kept = host_.witness(channel.transfer_.handle);
  if (!kept.ok()) {
    // Out of handles once the file has been read: no missing file.
    if (kept.fault.kind == host::Fault::Kind::error &&
        kept.fault.error == host::DosError::too_many_open_files) {
      failure::raise(messages::kTooManyFiles);
    }
    raise_failed(Request::open_to_read, kept.fault);
  }
  witness_ = Witness{channel.full_path_, kept.value};
}

void Channels::drop_witness() {
  if (!witness_) return;
  host_.close(witness_->handle);
  witness_.reset();
}

int Channels::error_for(Request request, const host::Fault& fault) {
  return channel_errors::error_for(request, fault, host_.version());
}

void Channels::raise_failed(Request request, const host::Fault& fault) {
  failure::raise(error_for(request, fault));
}

void Channels::complete_disk(Channel& channel) {
  const host::Handle handle = channel.transfer_.handle;
  // One byte more than the path's length is counted, and the sum is rounded before the bookkeeping
  // is added; as 40 is even, the total stays even.
  const std::size_t bytes = even(kBlockSize + channel.full_path_.size() + 1) + kChannelBookkeeping;
  // The channel is not in the table yet, so give_up() cannot clean up after it: each failure below
  // closes the handle, and releases the block too once it is charged.
  auto give_back_handle = [&] { host_.close(handle); };
  if (bytes > store_.free()) {
    give_back_handle();
    failure::raise(messages::kOutOfMemory);
  }
  store_.charge_block(bytes);
  channel.store_bytes_ = bytes;
  if (host_.device_info(handle).character_device) {
    channel.character_device_ = true;
    // A disk-style name can turn out to be a character device. With a block of one byte it never
    // holds back more than that, and the return below skips the replacement, which is for files
    // only.
    channel.transfer_.block_size = 1;
    if (host_.set_raw(handle)) {
      give_back_handle();
      store_.release_block(bytes);
      failure::raise(messages::kDeviceIoError);
    }
    return;
  }
  if (channel.direction() == Direction::writing) {
    host::Result<std::optional<host::Handle>> staged = host_.begin_replacement(handle);
    if (!staged.ok()) {
      give_back_handle();
      store_.release_block(bytes);
      failure::raise_if_critical(staged.fault);
      // Running out of handles gets its own error number; any other refusal that is not critical
      // counts as a file access error.
      const bool no_handle_left = staged.fault.kind == host::Fault::Kind::error &&
                                  staged.fault.error == host::DosError::too_many_open_files;
      failure::raise(no_handle_left ? messages::kTooManyFiles : messages::kPathFileAccessError);
    }
    channel.replacement_ = staged.value;
    // A replacement starts empty; only a file written in place has old bytes to cut off.
    channel.pending_cut_ = !channel.replacement_;
  }
}

bool Channels::any_channel_on(Device device) const {
  for (const auto& channel : open_) {
    if (channel && channel->device() == device) return true;
  }
  return false;
}

bool Channels::any_disk_channel_on(std::string_view full_path) const {
  for (const auto& channel : open_) {
    if (channel && !channel->is_device() && channel->full_path_ == full_path) return true;
  }
  return false;
}

bool Channels::fill(Channel& channel) {
  // Count and position change only after a good read. A fault leaves the block marked as used up,
  // so the next byte asked for tries the read again.
  std::span<char> room{channel.block_.data(), channel.transfer_.block_size};
  host::Result<std::size_t> got = host_.read(channel.transfer_.handle, room);
  // A wait cut short: the step poll runs before the host is asked again.
  while (wait_poll_ && cut_short(got.fault)) {
    wait_poll_();
    got = host_.read(channel.transfer_.handle, room);
  }
  if (!got.ok()) raise_transfer_fault(channel, got.fault);
  channel.count_ = got.value;
  channel.position_ = 0;
  return got.value > 0;
}

void Channels::hand_over(Channel& channel) {
  const host::Handle target = channel.replacement_.value_or(channel.transfer_.handle);
  // On DOS a write of zero bytes cuts the file at the current position. This comes before the
  // empty-block test, so closing a channel that was never written to still empties its file. The
  // flag is cleared first, so a failed cut is not tried again.
  if (channel.pending_cut_) {
    channel.pending_cut_ = false;
    host::Result<std::size_t> cut = host_.write(target, {});
    if (!cut.ok()) raise_transfer_fault(channel, cut.fault);
  }
  if (channel.count_ == 0) return;
  std::span<const char> bytes{channel.block_.data(), channel.count_};
  channel.count_ = 0;  // the bytes of this block are never offered again
  host::Result<std::size_t> put = host_.write(target, bytes);
  if (!put.ok()) raise_transfer_fault(channel, put.fault);
  if (put.value < bytes.size()) {
    // give_up() destroys a channel that is still in the table, so what the error depends on is
    // read beforehand.
    const bool character = channel.byte_at_a_time();
    give_up(channel.number());
    failure::raise(character ? messages::kDeviceIoError : messages::kDiskFull);
  }
}

void Channels::raise_transfer_fault(Channel& channel, const host::Fault& fault) {
  // A critical condition outranks the device error, and only what remains goes through the rules
  // for a failed transfer.
  failure::raise_if_critical(fault);
  if (channel.byte_at_a_time()) failure::raise(messages::kDeviceIoError);
  raise_failed(Request::transfer, fault);
}

void Channels::close(int number) {
  close_channel(number, Closing::commit);
}

void Channels::close_forgetting(int number) {
  close_channel(number, Closing::forget);
}

void Channels::close_channel(int number, Closing closing) {
  if (!is_open(number)) return;
  if (open_channel(number).is_device()) {
    close_device(number);
  } else {
    close_file(number, closing);
  }
}

void Channels::close_device(int number) {
  // Taking the channel out of the table first frees the number whatever happens next. If
  // hand_over() then gives the number up after a short write, it finds an empty slot, and the
  // device is still closed just once, here.
  std::unique_ptr<Channel> held = std::move(open_[number]);
  try {
    if (held->direction() == Direction::writing) hand_over(*held);
  } catch (const failure::Raised&) {
    devices::close(*held, host_);
    throw;
  }
  devices::close(*held, host_);
}

void Channels::close_file(int number, Closing closing) {
  Channel& channel = open_channel(number);
  if (closing == Closing::discard && channel.replacement_) {
    host_.abandon_replacement(*channel.replacement_);
    channel.replacement_.reset();
  } else if (channel.direction() == Direction::writing && !channel.character_device_) {
    try {
      hand_over(channel);
    } catch (const failure::Raised&) {
      give_up(number);
      throw;
    }
  }
  if (channel.direction() == Direction::reading && !closing_all_ && closing != Closing::forget) {
    try {
      keep_witness(channel);
    } catch (const failure::Raised&) {
      give_up(number);
      throw;
    }
  }
  std::optional<host::Handle> replacement = channel.replacement_;
  const host::Handle handle = channel.transfer_.handle;
  channel.replacement_.reset();
  channel.transfer_.handle = -1;
  give_up(number);
  // The file is closed before its replacement takes its place, so that a failure of either
  // leaves the file as it was.
  host::Fault fault = host_.close(handle);
  if (replacement) {
    if (fault) {
      host_.abandon_replacement(*replacement);
    } else {
      fault = host_.commit_replacement(*replacement);
    }
  }
  raise_file_close_fault(fault);
}

void Channels::raise_file_close_fault(const host::Fault& fault) {
  if (!fault) return;
  failure::raise_if_critical(fault);
  failure::raise(messages::kPathFileAccessError);
}

void Channels::close_all(const std::function<void(int error)>& on_failure) {
  drop_witness();
  // Set before the loop so that closing a reading channel does not make a new witness after the
  // old one was dropped. It is not reset here.
  closing_all_ = true;
  for (int number = 1; number <= kHighest; ++number) {
    if (!is_open(number)) continue;
    try {
      // A raised failure ends only this channel's closing; its number goes to the callback and the
      // loop moves on.
      close_channel(number, Closing::discard);
    } catch (const failure::Raised& raised) {
      on_failure(raised.error);
    }
  }
}

// Gives a channel up: its handle (if still held) is closed without writing its block, and its
// block goes back to the text store.
void Channels::give_up(int number) {
  // The slot is emptied first, which makes a repeated call harmless. Faults from the calls below
  // are ignored, since callers use this while another error is on its way or after taking the
  // handles out.
  std::unique_ptr<Channel> channel = std::move(open_[number]);
  if (!channel) return;
  if (channel->replacement_) host_.abandon_replacement(*channel->replacement_);
  if (channel->transfer_.handle >= 0) host_.close(channel->transfer_.handle);
  store_.release_block(channel->store_bytes_);
}

}  // namespace runtime
