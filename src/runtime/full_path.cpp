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

// Raises 64, the rule the name broke noted first.
[[noreturn]] void bad_name(Notes& notes, std::string rule) {
  notes.broken_rule = std::move(rule);
  failure::raise(messages::kBadFileName);
}

// A name too long, or with dots, for DOS (see Notes::long_name).
[[noreturn]] void bad_long_name(Notes& notes, std::string rule) {
  notes.long_name = true;
  bad_name(notes, std::move(rule));
}

constexpr std::string_view kTooLong = "the full path is longer than 129 characters";

// Copies the rest of a name onto the path, component by component.
class PathWriter {
 public:
  // `input` is the name whose characters are put, for the explanation of a broken rule.
  PathWriter(std::string path, std::size_t root_separator, std::string_view input, Notes& notes)
      : path_(std::move(path)), root_(root_separator), input_(input), notes_(notes) {
    start_component();
  }

  void put(char c) {
    const std::size_t here = at_++;
    if (is_separator(c)) return separator(c);
    if (typed_.empty()) typed_start_ = here;
    typed_ += c;
    if (c == '.') return dot();
    name_character(c);
  }

  std::string finish() {
    if (dots_ > 0) drop_dot_component();
    end_component(true);
    return std::move(path_);
  }

 private:
  void start_component() {
    component_ = path_.size();
    typed_.clear();
    cut_ = false;
    name_length_ = 0;
    extension_length_ = 0;
    in_extension_ = false;
    dots_ = 0;
  }

  void append(char c) {
    path_.push_back(c);
    if (path_.size() > kLongest) bad_long_name(notes_, std::string{kTooLong});
  }

  void separator(char c) {
    if (dots_ > 0) {
      drop_dot_component();
    } else {
      end_component(false);
      append(c);
    }
    start_component();
  }

  // A component the 8.3 rule changed is kept with the directory it is in.
  void end_component(bool last) {
    if (!cut_) return;
    std::size_t directory_end = component_;
    if (directory_end > root_ + 1) --directory_end;  // the separator before the component
    notes_.cuts.push_back({typed_, path_.substr(component_), path_.substr(0, directory_end), last});
  }

  void dot() {
    if (dots_ > 0) {
      if (dots_ == 2) bad_name(notes_, "a name of dots only is . or ..");  // a third dot
      ++dots_;
      append('.');
    } else if (path_.size() == component_) {
      dots_ = 1;
      append('.');
    } else if (in_extension_) {
      bad_long_name(notes_, second_dot_rule());
    } else {
      in_extension_ = true;
      append('.');
    }
  }

  void name_character(char c) {
    if (is_forbidden(static_cast<unsigned char>(c))) bad_name(notes_, forbidden_rule(c));
    if (dots_ > 0) {
      bad_long_name(notes_, "the name " + typed_component() +
                                " starts with a dot, which a DOS name may not (only . and .. do)");
    }
    c = rules::ascii_upper(c);
    if (in_extension_) {
      if (extension_length_ < 3) {
        append(c);
        ++extension_length_;
      } else {
        cut_ = true;
      }
      return;
    }
    if (name_length_ == 8) {
      cut_ = true;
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
    if (end <= root_) bad_name(notes_, ".. leads above the root of the drive");
    std::size_t before = path_.find_last_of("\\/", end - 1);
    path_.erase(before + 1);
  }

  std::string second_dot_rule() const {
    std::string rule = "the name " + typed_component() + " holds a second dot";
    if (cut_) rule += " once cut to 8.3 (8 characters, a dot, 3 characters)";
    return rule;
  }

  // The component being put, as typed in full.
  std::string typed_component() const {
    const std::size_t end = input_.find_first_of("\\/", typed_start_);
    return std::string{input_.substr(typed_start_, end - typed_start_)};
  }

  static std::string forbidden_rule(char c) {
    if (static_cast<unsigned char>(c) < 0x20) return "a name may not hold a control character";
    return std::string{"a name may not hold the character "} + c;
  }

  std::string path_;
  std::size_t root_;
  std::string_view input_;
  std::size_t at_ = 0;
  std::size_t typed_start_ = 0;
  Notes& notes_;
  std::string typed_;
  bool cut_ = false;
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
  Notes notes;
  return build(name, host, notes);
}

std::string build(std::string_view name, host::Host& host, Notes& notes) {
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
    if (path.size() > kLongest) bad_long_name(notes, std::string{kTooLong});
  }
  PathWriter writer{std::move(path), 2, name, notes};
  if (!name.empty() && is_separator(name.front())) {
    writer.put(name.front());
    name.remove_prefix(1);
  }
  for (char c : name) writer.put(c);
  std::string result = writer.finish();
  if (result.find_first_of(kWildcards) != std::string::npos) {
    bad_name(notes, "a name may not hold the wildcards * and ?");
  }
  return result;
}

}  // namespace full_path
