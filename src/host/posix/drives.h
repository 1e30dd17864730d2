#pragma once
// Drives on Linux: each drive letter is a host directory. C: is "/" unless KOSLAN_DRIVE_C says
// otherwise; KOSLAN_DRIVE_<letter> maps any other letter. The current drive is the drive
// whose directory holds the working directory (the deepest such directory, compared as the
// same directory however it is spelled or reached), its current directory the working
// directory below it, in upper case; every other drive's current directory is its root.
//
// A letter no variable maps is a drive that does not exist.
//
// A full path is found on Linux component by component, ignoring ASCII letter case: an entry
// spelled exactly as the component wins, otherwise the first match in byte order; a directory
// is listed only when the exact spelling is missing. The current directory's own components
// lead straight to the working directory, so its Linux names need not fit the name rules. A
// file to be created gets the component's spelling from the full path (upper case). A missing
// last component is a missing file when its directory exists, else a missing directory.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace host::posix {

// Where a full path lies on Linux.
struct Located {
  // hindered: a directory on the way may not be searched or listed, or its listing failed.
  enum class Status { found, missing_file, missing_directory, no_drive, hindered };
  Status status = Status::found;
  // The Linux path; for a missing file, where it would be created; for a missing directory,
  // the name sought or the file that is no directory; hindered, the directory that refused.
  std::string path;
  int error = 0;  // for hindered: what Linux said
};

class Drives {
 public:
  Drives();

  char current_drive() const { return current_drive_; }
  std::optional<std::string> current_directory(char drive) const;
  // Finds a full path ("C:\DIR\NAME") on Linux. A name that is not spelled on Linux as given
  // costs a listing of its directory, so the full path found last and where it lies are kept:
  // the same full path asked again lies there without another listing, and an opening that
  // fails there is that path's failure (its names are not looked for again).
  Located locate(std::string_view full_path) const;
  // Where a full path lies if every component is spelled on Linux as it is given, asking Linux
  // nothing: the path the walk opens, looking for a name of the full path's own in another case
  // only where it is not there as spelled (path_walk.h). `found` is true when it is the path last
  // found (locate would give it unasked), its names as stored.
  struct Spelled {
    std::string path;
    bool found = false;
    // How many names `path` begins with that are spelled as Linux has them (the drive's
    // directory, or the working directory); the names after them are the full path's own.
    std::size_t exact = 0;
  };
  std::optional<Spelled> spelled(std::string_view full_path) const;
  // The path, names as stored, that the full path `spelled` gave opened at: locate and spelled
  // give it from now on.
  void remember(std::string_view full_path, const std::string& path) const;
  // Whether the directory at a full path holds an entry spelled `name`, letter case aside: the
  // directory is found as locate finds it (without keeping it as the path found last) and
  // its names are only looked at.
  bool holds(std::string_view directory_full_path, std::string_view name) const;

 private:
  void read_mappings();
  std::optional<std::string> root_of(char drive) const;
  void find_current_drive();
  // The working directory's first `root_length` characters are the drive's directory.
  void make_current(char drive, std::size_t root_length);
  // The directory a full path starts from and the rest of it, nothing for a missing drive.
  std::optional<std::string> start(std::string_view full_path, std::string_view& rest) const;
  // Finds a full path name by name, as locate does, without the path found last.
  Located walk(std::string_view full_path) const;

  std::array<std::optional<std::string>, 26> roots_;
  char current_drive_ = 'C';
  std::string working_directory_;       // the real working directory
  std::optional<std::string> current_;  // its DOS form below the current drive's root
  mutable std::string last_full_path_;  // the full path last found, and where it lies
  mutable std::string last_found_;
};

}  // namespace host::posix
