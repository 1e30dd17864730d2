#include "runtime/full_path.h"

#include "rules/ascii.h"
#include "runtime/failure.h"
#include "runtime/messages.h"

namespace full_path {
namespace {

// The bytes from 0x20 up that a name may never hold. The wildcards are not among them: they
// are refused in the finished path, so one that the 3-character extension drops goes unseen.
constexpr std::string_view kForbidden = "\"+,:;<=>[]|";
constexpr std::string_view kWildcards = "*?";

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

[[noreturn]] void bad_name() {
  failure::raise(messages::kBadFileName);
}

// Copies the rest of a name onto the path, component by component.
class PathWriter {
 public:
  PathWriter(std::string path, std::size_t root_separator)
      : path_(std::move(path)), root_(root_separator) {
    start_component();
  }

  void put(char c) {
    if (is_separator(c)) return separator(c);
    if (c == '.') return dot();
    name_character(c);
  }

  std::string finish() {
    if (dots_ > 0) drop_dot_component();
    return std::move(path_);
  }

 private:
  void start_component() {
    component_ = path_.size();
    name_length_ = 0;
    extension_length_ = 0;
    in_extension_ = false;
    dots_ = 0;
  }

  void append(char c) {
    path_.push_back(c);
    if (path_.size() > kLongest) bad_name();
  }

  void separator(char c) {
    if (dots_ > 0) {
      drop_dot_component();
    } else {
      append(c);
    }
    start_component();
  }

  void dot() {
    if (dots_ > 0) {
      if (dots_ == 2) bad_name();  // a third dot
      ++dots_;
      append('.');
    } else if (path_.size() == component_) {
      dots_ = 1;
      append('.');
    } else if (in_extension_) {
      bad_name();  // a second dot in the component
    } else {
      in_extension_ = true;
      append('.');
    }
  }

  void name_character(char c) {
    if (is_forbidden(static_cast<unsigned char>(c))) bad_name();
    if (dots_ > 0) bad_name();  // only "." and ".." may start with a dot
    c = rules::ascii_upper(c);
    if (in_extension_) {
      if (extension_length_ < 3) {
        append(c);
        ++extension_length_;
      }
      return;
    }
    if (name_length_ == 8) {
      in_extension_ = true;
      append('.');
      append(c);
      extension_length_ = 1;
      return;
    }
    append(c);
    ++name_length_;
  }

  // Removes a "." or ".." component; ".." takes the component before it along.
  void drop_dot_component() {
    const bool parent = dots_ == 2;
    path_.erase(component_);
    if (!parent) return;
    std::size_t end = path_.size() - 1;  // the separator before the ".."
    if (end <= root_) bad_name();        // nothing left to remove
    std::size_t before = path_.find_last_of("\\/", end - 1);
    path_.erase(before + 1);
  }

  std::string path_;
  std::size_t root_;
  std::size_t component_ = 0;
  std::size_t name_length_ = 0;
  std::size_t extension_length_ = 0;
  bool in_extension_ = false;
  int dots_ = 0;
};

}  // namespace

bool is_forbidden(unsigned char byte) {
  return byte < 0x20 || kForbidden.find(static_cast<char>(byte)) != std::string_view::npos;
}

std::string build(std::string_view name, host::Host& host) {
  char drive = host.current_drive();
  if (name.size() >= 2 && name[1] == ':') {
    drive = rules::ascii_upper(name[0]);
    name.remove_prefix(2);
  }
  std::string path{drive, ':'};
  if (name.empty() || !is_separator(name.front())) {
    std::optional<std::string> directory = host.current_directory(drive);
    if (!directory) failure::raise(messages::kDeviceUnavailable);
    path += '\\';
    path += *directory;
    if (!directory->empty()) path += '\\';
    if (path.size() > kLongest) bad_name();
  }
  PathWriter writer{std::move(path), 2};
  if (!name.empty() && is_separator(name.front())) {
    writer.put(name.front());
    name.remove_prefix(1);
  }
  for (char c : name) writer.put(c);
  std::string result = writer.finish();
  if (result.find_first_of(kWildcards) != std::string::npos) bad_name();
  return result;
}

}  // namespace full_path
