/*
 * Works out from an strace log what a directory could hold if the power failed after any of the
 * logged calls, and whether the target file would then be whole. parse turns the log into calls,
 * and check replays them one by one into a Model that keeps, for names and for file bytes, a
 * durable state and a list of changes not yet flushed. At each cut it looks at, check_cut combines
 * the durable state with the subsets of those changes that may have reached the disk, and compares
 * the target with its old and new bytes. The calls must stay in log order, since descriptors,
 * offsets and flushes build on the calls before them.
 */
#include "support/crash_points.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>

namespace support::crash {
namespace {

// The unit in which written bytes may be lost or kept; write() splits at multiples of it.
constexpr std::uint64_t kPiece = 4096;
// Ten pieces already give 1024 subsets, and each further piece would double that; above the limit
// the number grows by three a piece.
constexpr std::size_t kAllSubsetsUpTo = 10;
// Caps only the fault texts; states are counted and Seen is updated beyond it.
constexpr std::size_t kFaultsKept = 8;

// --- reading the log ---

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Decoding relies on this -1 to leave an escape alone when its digits are not hexadecimal.
  return -1;
}

// Decodes the \xNN escapes that -xx writes for every byte; other escapes stay as they are.
std::string decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound on i + 3 keeps a text that ends in the middle of an escape from being read past
    // its end. For \x41 the digits give 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The name of the call on a line, after the process number that -f puts first; empty for a
// line that is not a call.
std::string call_name(const std::string& line, std::size_t& open_paren) {
  // "1234  openat(" gives openat, with open_paren at the parenthesis. Signal and exit lines start
  // with - or + after the number, and resumed calls with <, so no name is found and they come back
  // empty.
  std::size_t start = 0;
  while (start < line.size() && (std::isdigit(static_cast<unsigned char>(line[start])) != 0)) {
    ++start;
  }
  while (start < line.size() && line[start] == ' ') ++start;
  std::size_t end = start;
  while (end < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[end])) != 0 || line[end] == '_')) {
    ++end;
  }
  if (end == start || end >= line.size() || line[end] != '(') return {};
  open_paren = end;
  return line.substr(start, end - start);
}

// Splits the argument list that begins after `open_paren` at its top-level commas; `close`
// is set to the closing parenthesis.
std::vector<std::string> split_arguments(const std::string& line, std::size_t open_paren,
                                         std::size_t& close) {
  std::vector<std::string> arguments;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open_paren + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      current += c;
      // Takes the character after a backslash along with it, so that an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < line.size()) {
        current += line[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      current += c;
      continue;
    }
    if (c == '(' || c == '{' || c == '[' || c == '<') ++depth;
    if (c == ')' || c == '}' || c == ']' || c == '>') {
      if (depth == 0 && c == ')') {
        close = i;
        // An empty list, as in sync(), gives no arguments rather than one empty argument.
        if (!current.empty() || !arguments.empty()) arguments.push_back(current);
        return arguments;
      }
      --depth;
    }
    if (c == ',' && depth == 0) {
      arguments.push_back(current);
      current.clear();
      if (i + 1 < line.size() && line[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  // No closing parenthesis was found, so the line is cut short or unfinished; parse skips it on
  // this value.
  close = std::string::npos;
  return arguments;
}

// --- what an argument holds ---

// A quoted string argument, without its quotes.
std::string string_of(const std::string& argument) {
  // Arguments are already decoded here and their bytes may hold quotes, so the outermost pair is
  // taken. An argument without quotes comes back as it is.
  const std::size_t first = argument.find('"');
  const std::size_t last = argument.rfind('"');
  if (first == std::string::npos || last <= first) return argument;
  return argument.substr(first + 1, last - first - 1);
}

// The descriptor of an argument such as 3</path> or AT_FDCWD</path>; -100 for AT_FDCWD.
int descriptor_of(const std::string& argument) {
  if (argument.rfind("AT_FDCWD", 0) == 0) return -100;
  // atoi stops at the <, so 3</t/a> gives 3.
  return std::atoi(argument.c_str());
}

// The path that -y shows for a descriptor argument.
std::string path_of(const std::string& argument) {
  const std::size_t open = argument.find('<');
  const std::size_t close = argument.find('>', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return argument.substr(open + 1, close - open - 1);
}

// --- the model of the directory ---

struct Piece {
  bool cut = false;  // a cut to `offset`, else bytes written at `offset`
  std::uint64_t offset = 0;
  std::string bytes;
};

// A cut past the end lengthens the file with zero bytes, as a truncate does, and a write past the
// end fills the gap the same way: "Z" written at 5 to "abc" gives 6 bytes, with two zeros in
// between. This matters when an earlier piece was lost and a later one kept.
std::string applied(std::string bytes, const Piece& piece) {
  if (piece.cut) {
    bytes.resize(piece.offset, '\0');
    return bytes;
  }
  if (bytes.size() < piece.offset + piece.bytes.size()) {
    bytes.resize(piece.offset + piece.bytes.size(), '\0');
  }
  bytes.replace(piece.offset, piece.bytes.size(), piece.bytes);
  return bytes;
}

// One file's bytes apart from its names: `durable` is what surely survives a cut, `pending` the
// unflushed writes and cuts in call order. now() applies them all and so gives what the running
// program would read.
struct Inode {
  std::string durable;
  std::vector<Piece> pending;

  std::string now() const {
    std::string bytes = durable;
    for (const Piece& piece : pending) bytes = applied(std::move(bytes), piece);
    return bytes;
  }
};

// `a` is the name acted on; `b` is used by rename, exchange and link only, and `inode` by add
// only.
struct NameChange {
  enum class Kind { add, remove, rename, exchange, link };
  Kind kind;
  std::string a;
  std::string b;
  int inode = -1;
};

using Names = std::map<std::string, int>;

// A change whose source name is absent does nothing, which happens when a subset leaves out the
// change that created it. If the add of a temporary file is lost and its rename onto the target
// kept, the target stays the old file.
void apply(Names& names, const NameChange& change) {
  switch (change.kind) {
    case NameChange::Kind::add:
      names[change.a] = change.inode;
      break;
    case NameChange::Kind::remove:
      names.erase(change.a);
      break;
    case NameChange::Kind::rename:
      // The test also keeps operator[] from inserting the absent name with inode number 0.
      if (names.count(change.a) != 0) {
        names[change.b] = names[change.a];
        names.erase(change.a);
      }
      break;
    case NameChange::Kind::exchange:
      if (names.count(change.a) != 0 && names.count(change.b) != 0) {
        std::swap(names[change.a], names[change.b]);
      }
      break;
    case NameChange::Kind::link:
      if (names.count(change.a) != 0) names[change.b] = names[change.a];
      break;
  }
}

// The names in the directory, split like an Inode into what is durable and what is still pending.
// Each kept() builds its result from a copy, so trying out a subset leaves the folder unchanged.
struct Folder {
  Names durable;
  std::vector<NameChange> pending;

  Names kept(std::size_t changes) const {
    Names names = durable;
    for (std::size_t i = 0; i < changes; ++i) apply(names, pending[i]);
    return names;
  }
  // The names when only the changes marked in `which` reached the disk, in their order.
  Names kept(const std::vector<bool>& which) const {
    Names names = durable;
    for (std::size_t i = 0; i < which.size(); ++i) {
      if (which[i]) apply(names, pending[i]);
    }
    return names;
  }
  // With every change applied: the names the running program sees.
  Names now() const { return kept(pending.size()); }
};

// What a descriptor refers to. For the directory itself `folder` is true and `inode` is -1, so
// code must test `folder` before it indexes inodes_.
struct Open {
  bool folder = false;
  int inode = -1;
  std::uint64_t offset = 0;
};

class Model {
 public:
  Model(const Scene& scene, const LossModel& loss) : directory_(scene.directory), loss_(loss) {
    for (const auto& [name, bytes] : scene.files) {
      // The scene's files start out durable with nothing pending, and a file's number is its place
      // in inodes_.
      inodes_.push_back({bytes, {}});
      folder_.durable[name] = static_cast<int>(inodes_.size()) - 1;
    }
  }

  void replay(const Call& call);

  const Folder& folder() const { return folder_; }
  const Inode& inode(int number) const { return inodes_[static_cast<std::size_t>(number)]; }

 private:
  // The name in the directory that `at` and `path` lead to; nothing when it lies elsewhere.
  std::optional<std::string> name_in_directory(const std::string& at, const std::string& path,
                                               bool& is_directory) const;
  std::optional<std::string> name_of(const Call& call, std::size_t at, std::size_t path) const;
  void open(const Call& call, const std::string& at, const std::string& path,
            const std::string& flags);
  void write(int fd, const std::string& bytes, std::uint64_t offset);
  void flush(int fd);
  void flush_as(LossModel::Flush kind, int fd);
  void flush_all();
  void change(NameChange change) { folder_.pending.push_back(std::move(change)); }

  // Compared with the logged paths as plain text, so it must be spelled as they are, without a
  // slash at the end.
  std::string directory_;
  LossModel loss_;
  // Only ever appended to, so the numbers held by names and descriptors stay valid, even for a
  // file whose last name is gone. The vector may move when it grows, which is why numbers are kept
  // and not pointers.
  std::vector<Inode> inodes_;
  Folder folder_;
  // Holds only descriptors of the directory or of files directly in it; calls on others find no
  // entry and change nothing.
  std::map<int, Open> open_;
};

std::optional<std::string> Model::name_in_directory(const std::string& at, const std::string& path,
                                                    bool& is_directory) const {
  // "." in a directory is that directory (a directory reached name by name is opened so).
  const std::string full = !path.empty() && path[0] == '/' ? path
                           : path == "."                   ? at
                                                           : at + "/" + path;
  // With directory /t, the path a under /t gives "a", /t itself sets is_directory, and /t/sub/a
  // gives nothing because its parent is /t/sub.
  is_directory = full == directory_;
  if (is_directory) return std::string();
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos || full.substr(0, slash) != directory_) return std::nullopt;
  return full.substr(slash + 1);
}

std::optional<std::string> Model::name_of(const Call& call, std::size_t at,
                                          std::size_t path) const {
  if (call.arguments.size() <= path) return std::nullopt;
  // npos stands for a call without a directory argument, such as rename; its path has to be
  // absolute to match.
  const std::string base = at == std::string::npos ? "" : path_of(call.arguments[at]);
  bool is_directory = false;
  std::optional<std::string> name =
      name_in_directory(base, string_of(call.arguments[path]), is_directory);
  // The directory itself is not a name inside it, so calls that rename or remove it are left out.
  if (is_directory) return std::nullopt;
  return name;
}

void Model::open(const Call& call, const std::string& at, const std::string& path,
                 const std::string& flags) {
  const int fd = static_cast<int>(call.result);
  bool is_directory = false;
  const std::optional<std::string> name = name_in_directory(at, path, is_directory);
  if (is_directory) {
    open_[fd] = {true, -1, 0};
    return;
  }
  if (!name) return;
  // Looks the name up among all changes so far, flushed or not, as the kernel would.
  Names names = folder_.now();
  auto found = names.find(*name);
  int inode = -1;
  if (found == names.end()) {
    if (flags.find("O_CREAT") == std::string::npos) return;
    inodes_.push_back({});
    inode = static_cast<int>(inodes_.size()) - 1;
    // The new name is itself only pending: until the directory is flushed, a cut may leave the
    // file without it, however well its bytes were flushed.
    change({NameChange::Kind::add, *name, {}, inode});
  } else {
    inode = found->second;
  }
  // The cut by O_TRUNC is pending like a write, so the old bytes may still come back after a power
  // failure. It has to be queued before the append offset is taken, which is then 0.
  if (flags.find("O_TRUNC") != std::string::npos) {
    inodes_[static_cast<std::size_t>(inode)].pending.push_back({true, 0, {}});
  }
  std::uint64_t offset = 0;
  if (flags.find("O_APPEND") != std::string::npos) {
    offset = inodes_[static_cast<std::size_t>(inode)].now().size();
  }
  open_[fd] = {false, inode, offset};
}

void Model::write(int fd, const std::string& bytes, std::uint64_t offset) {
  auto found = open_.find(fd);
  if (found == open_.end() || found->second.folder) return;
  Inode& inode = inodes_[static_cast<std::size_t>(found->second.inode)];
  // Cut where the pages end: each 4 KB piece reaches the disk on its own.
  std::size_t done = 0;
  // Writing 5000 bytes at offset 4000 gives pieces of 96, 4096 and 808 bytes, so only the first
  // and last can be shorter than a page.
  while (done < bytes.size()) {
    const std::uint64_t at = offset + done;
    const std::size_t room = static_cast<std::size_t>(kPiece - at % kPiece);
    const std::size_t length = std::min(room, bytes.size() - done);
    inode.pending.push_back({false, at, bytes.substr(done, length)});
    done += length;
  }
}

// Flushing the directory makes its names durable but no file's bytes, and flushing a file makes
// its bytes durable but not its name. A safe replacement therefore needs both.
void Model::flush(int fd) {
  auto found = open_.find(fd);
  if (found == open_.end()) return;
  if (found->second.folder) {
    folder_.durable = folder_.now();
    folder_.pending.clear();
    return;
  }
  Inode& inode = inodes_[static_cast<std::size_t>(found->second.inode)];
  // The pending pieces must go into `durable` before they are cleared, or the writes would vanish
  // from the model.
  inode.durable = inode.now();
  inode.pending.clear();
}

// With any other kind, such as `nothing`, the flush call succeeds in the log but all changes stay
// pending.
void Model::flush_as(LossModel::Flush kind, int fd) {
  if (kind == LossModel::Flush::holds) flush(fd);
  if (kind == LossModel::Flush::everything) flush_all();
}

void Model::flush_all() {
  folder_.durable = folder_.now();
  folder_.pending.clear();
  for (Inode& inode : inodes_) {
    inode.durable = inode.now();
    inode.pending.clear();
  }
}

// Calls with names not handled below have no effect on the model.
void Model::replay(const Call& call) {
  if (call.result < 0) return;  // a failed call changes nothing
  const std::vector<std::string>& a = call.arguments;
  const std::string& name = call.name;
  // A missing argument gives -1, which is never a key of open_, since only results of successful
  // calls are stored there.
  auto fd_argument = [&](std::size_t i) { return i < a.size() ? descriptor_of(a[i]) : -1; };
  if (name == "openat" && a.size() >= 3) {
    open(call, path_of(a[0]), string_of(a[1]), a[2]);
  } else if (name == "open" && a.size() >= 2) {
    open(call, "", string_of(a[0]), a[1]);
  } else if (name == "close") {
    open_.erase(fd_argument(0));
  } else if ((name == "fcntl" && a.size() >= 2 && a[1].rfind("F_DUPFD", 0) == 0) || name == "dup" ||
             name == "dup2" || name == "dup3") {
    auto found = open_.find(fd_argument(0));
    if (found != open_.end()) open_[static_cast<int>(call.result)] = found->second;
  } else if (name == "write" && a.size() >= 2) {
    auto found = open_.find(fd_argument(0));
    if (found == open_.end()) return;
    // The result is the number of bytes really written, so a short write adds only that part.
    const std::string bytes = string_of(a[1]).substr(0, static_cast<std::size_t>(call.result));
    write(found->first, bytes, found->second.offset);
    found->second.offset += bytes.size();
  } else if (name == "pwrite64" && a.size() >= 4) {
    const std::string bytes = string_of(a[1]).substr(0, static_cast<std::size_t>(call.result));
    // Unlike write, pwrite64 brings its own offset and leaves that of the descriptor alone.
    write(fd_argument(0), bytes, std::strtoull(a[3].c_str(), nullptr, 10));
  } else if (name == "lseek") {
    auto found = open_.find(fd_argument(0));
    // lseek returns the resulting offset from the start of the file, so its arguments need no
    // reading.
    if (found != open_.end()) found->second.offset = static_cast<std::uint64_t>(call.result);
  } else if (name == "ftruncate" && a.size() >= 2) {
    auto found = open_.find(fd_argument(0));
    if (found == open_.end() || found->second.folder) return;
    inodes_[static_cast<std::size_t>(found->second.inode)].pending.push_back(
        {true, std::strtoull(a[1].c_str(), nullptr, 10), {}});
  } else if (name == "fsync" || name == "fdatasync") {
    auto found = open_.find(fd_argument(0));
    if (found == open_.end()) return;
    // The loss model may treat the flush of a directory and that of a file differently, so the
    // kind is chosen by what the descriptor refers to.
    flush_as(found->second.folder ? loss_.directory_flush : loss_.file_flush, found->first);
  } else if (name == "syncfs" || name == "sync") {
    // Here `holds` and `everything` come to the same: all names and all files become durable.
    if (loss_.file_system_flush != LossModel::Flush::nothing) flush_all();
  } else if ((name == "renameat2" || name == "renameat") && a.size() >= 4) {
    const std::optional<std::string> from = name_of(call, 0, 1);
    const std::optional<std::string> to = name_of(call, 2, 3);
    if (!from || !to) return;
    const bool exchange = a.size() >= 5 && a[4].find("RENAME_EXCHANGE") != std::string::npos;
    // Without a journal, the old entry of a name renamed over goes on its own.
    if (!exchange && !loss_.names_in_order && folder_.now().count(*to) != 0) {
      // As a change of its own, the removal can be kept while the rename is lost, and that subset
      // leaves no target at all.
      change({NameChange::Kind::remove, *to, {}, -1});
    }
    change({exchange ? NameChange::Kind::exchange : NameChange::Kind::rename, *from, *to, -1});
  } else if (name == "rename" && a.size() >= 2) {
    const std::optional<std::string> from = name_of(call, std::string::npos, 0);
    const std::optional<std::string> to = name_of(call, std::string::npos, 1);
    if (from && to && !loss_.names_in_order && folder_.now().count(*to) != 0) {
      change({NameChange::Kind::remove, *to, {}, -1});
    }
    if (from && to) change({NameChange::Kind::rename, *from, *to, -1});
  } else if (name == "unlinkat" && a.size() >= 2) {
    if (const std::optional<std::string> gone = name_of(call, 0, 1)) {
      change({NameChange::Kind::remove, *gone, {}, -1});
    }
  } else if (name == "unlink" && !a.empty()) {
    if (const std::optional<std::string> gone = name_of(call, std::string::npos, 0)) {
      change({NameChange::Kind::remove, *gone, {}, -1});
    }
  } else if (name == "linkat" && a.size() >= 4) {
    const std::optional<std::string> from = name_of(call, 0, 1);
    const std::optional<std::string> to = name_of(call, 2, 3);
    if (from && to) change({NameChange::Kind::link, *from, *to, -1});
  }
}

// The subsets of n pending pieces that a cut may keep: all of them for a few pieces, else
// none, all, every single one dropped, every single one kept and every prefix.
std::vector<std::vector<bool>> kept_pieces(std::size_t n) {
  std::vector<std::vector<bool>> subsets;
  if (n <= kAllSubsetsUpTo) {
    // For n = 0 this still gives one subset, the empty one, so a state with nothing pending is
    // looked at too.
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
      std::vector<bool> kept(n);
      for (std::size_t i = 0; i < n; ++i) kept[i] = ((mask >> i) & 1) != 0;
      subsets.push_back(kept);
    }
    return subsets;
  }
  // For n = 11 this makes 2 + 3 * 11 = 35 subsets instead of 2048. A few come twice, such as the
  // empty prefix and the first line's empty set, and are then counted twice in the states.
  subsets.push_back(std::vector<bool>(n, false));
  subsets.push_back(std::vector<bool>(n, true));
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<bool> dropped(n, true);
    dropped[i] = false;
    subsets.push_back(dropped);
    std::vector<bool> only(n, false);
    only[i] = true;
    subsets.push_back(only);
    std::vector<bool> prefix(n, false);
    for (std::size_t j = 0; j < i; ++j) prefix[j] = true;
    subsets.push_back(prefix);
  }
  return subsets;
}

std::string fault_text(std::size_t cut, const std::vector<Call>& calls, std::size_t names_kept,
                       std::size_t names_pending, const std::string& what) {
  std::ostringstream text;
  text << "cut after " << cut << " of " << calls.size() << " calls";
  // A cut before the first call has no last call to show; the line is shortened because it may
  // carry a long write.
  if (cut > 0) text << " (last: " << calls[cut - 1].line.substr(0, 160) << ")";
  text << ", " << names_kept << " of " << names_pending << " unflushed name changes kept: " << what;
  return text.str();
}

// The sets of unflushed name changes a cut may keep: every prefix where they reach the disk
// in order, else any of them on its own.
std::vector<std::vector<bool>> kept_names(std::size_t n, bool in_order) {
  if (!in_order) return kept_pieces(n);
  std::vector<std::vector<bool>> prefixes;
  // Two pending changes in order give three sets: none, the first, and both. Out of order they
  // give four, the second alone being added.
  for (std::size_t kept = 0; kept <= n; ++kept) {
    std::vector<bool> prefix(n, false);
    for (std::size_t i = 0; i < kept; ++i) prefix[i] = true;
    prefixes.push_back(prefix);
  }
  return prefixes;
}

// Looks at every state a cut of `model` may leave.
void check_cut(const Model& model, std::size_t cut, const std::vector<Call>& calls,
               const Expectation& expected, bool after_success, bool names_in_order,
               Report& report) {
  const Folder& folder = model.folder();
  Seen& seen = after_success ? report.after_success : report.before_success;
  // Names and bytes are varied independently, since a rename may reach the disk before the bytes
  // of the file it names. Four name sets and two pending pieces give up to 4 * 4 = 16 states.
  for (const std::vector<bool>& which : kept_names(folder.pending.size(), names_in_order)) {
    const Names names = folder.kept(which);
    const std::size_t names_kept =
        static_cast<std::size_t>(std::count(which.begin(), which.end(), true));
    auto fault = [&](const std::string& what) {
      if (report.faults.size() < kFaultsKept) {
        report.faults.push_back(fault_text(cut, calls, names_kept, folder.pending.size(), what));
      }
    };
    auto found = names.find(expected.target);
    if (found == names.end()) {
      ++report.states;
      // A missing target is a fault at every cut, before success as well as after, and has no
      // bytes to compare.
      seen.missing = true;
      fault("the target is missing");
      continue;
    }
    // Which file the target is depends on the name changes kept, so its pieces are looked up anew
    // for each set.
    const Inode& inode = model.inode(found->second);
    for (const std::vector<bool>& kept : kept_pieces(inode.pending.size())) {
      ++report.states;
      std::string bytes = inode.durable;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        // Kept pieces are applied in call order, so where two overlap the later one wins.
        if (kept[i]) bytes = applied(std::move(bytes), inode.pending[i]);
      }
      const bool is_old = bytes == expected.old_bytes;
      const bool is_new = bytes == expected.new_bytes;
      seen.old_bytes = seen.old_bytes || is_old;
      seen.new_bytes = seen.new_bytes || is_new;
      seen.mixed = seen.mixed || (!is_old && !is_new);
      // Once the run has reported success only the new bytes will do; before that the old ones are
      // just as good, and only a mixture is a fault.
      if (after_success && !is_new) {
        fault(is_old ? "the old target after the run reported success"
                     : "a target of " + std::to_string(bytes.size()) +
                           " bytes, neither old nor new, after success");
      } else if (!after_success && !is_old && !is_new) {
        fault("a target of " + std::to_string(bytes.size()) + " bytes, neither old nor new");
      }
    }
  }
}

}  // namespace

std::vector<Call> parse(const std::string& log) {
  std::vector<Call> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::size_t open_paren = 0;
    Call call;
    call.name = call_name(line, open_paren);
    if (call.name.empty()) continue;
    std::size_t close = 0;
    std::vector<std::string> raw = split_arguments(line, open_paren, close);
    if (close == std::string::npos) continue;  // unfinished
    // The search starts at the closing parenthesis, so " = " inside an argument is not taken for
    // the result.
    const std::size_t equals = line.find(" = ", close);
    if (equals == std::string::npos) continue;
    const std::string result = line.substr(equals + 3);
    // strace writes ? where a call gave no result, as for exit_group.
    if (result.empty() || result[0] == '?') continue;
    // Base 0 reads decimal and 0x numbers alike. Reading stops at the first other character, so
    // 3</t/a> gives 3 and -1 ENOENT gives -1.
    call.result = std::strtoll(result.c_str(), nullptr, 0);
    // Decoded only after the split, because the decoded bytes may themselves be quotes, commas or
    // parentheses.
    for (const std::string& argument : raw) call.arguments.push_back(decoded(argument));
    call.line = decoded(line);
    calls.push_back(std::move(call));
  }
  return calls;
}

// Drops one call from the log text, to see whether its absence would be noticed. Occurrences count
// from 1 and include failed and unfinished calls, so 0 or a number past the last leaves every line
// in place.
std::string without_call(const std::string& log, const std::string& name, int occurrence) {
  std::istringstream lines(log);
  std::string kept;
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    std::size_t open_paren = 0;
    if (call_name(line, open_paren) == name && ++seen == occurrence) continue;
    kept += line + "\n";
  }
  return kept;
}

Report check(const std::vector<Call>& calls, const Scene& scene, const Expectation& expected,
             const LossModel& loss) {
  Report report;
  Model model(scene, loss);
  // A log of n calls has n + 1 cuts, from before the first call to after the last.
  for (std::size_t cut = 0; cut <= calls.size(); ++cut) {
    if (cut > 0) model.replay(calls[cut - 1]);
    // The cut after the last call counts as the one after success, so the log is expected to come
    // from a run that succeeded.
    const bool last = cut == calls.size();
    // Comes after the replay, so that skipped cuts still bring the model up to date for the last
    // one.
    if (!last && !expected.whole_at_every_cut) continue;
    ++report.cuts;
    check_cut(model, cut, calls, expected, last, loss.names_in_order, report);
  }
  return report;
}

// Joins what was seen in a fixed order, for example "old, new"; the text is empty when no state
// was looked at.
std::string describe(const Seen& seen) {
  std::string text;
  auto add = [&](bool present, const char* word) {
    if (!present) return;
    if (!text.empty()) text += ", ";
    text += word;
  };
  add(seen.old_bytes, "old");
  add(seen.new_bytes, "new");
  add(seen.missing, "missing");
  add(seen.mixed, "mixed");
  return text;
}

}  // namespace support::crash
