/*
 * Turns a fault into a short English phrase for an explanation line. describe_fault is the way in
 * for a failed request: it tidies the system's own message and uses it if anything is left,
 * otherwise it asks fault_words. That function picks by the fault's kind and passes DOS errors and
 * critical conditions on to a table of their own. Nothing here keeps state, and the views returned
 * point at string literals, so they stay valid for the whole run.
 */
#pragma once
// A failed request in words, for the explanation of a failure: the system's own words where the
// host has them, else what the fault means.

#include <string>
#include <string_view>

#include "host/host.h"

namespace host::shared {

inline std::string_view critical_words(Critical condition) {
  switch (condition) {
    case Critical::write_protected:
      return "the medium is read-only (write-protected)";
    case Critical::unknown_unit:
      return "no such drive or device";
    case Critical::not_ready:
      return "the drive or device is not ready";
    case Critical::unknown_command:
      return "the device does not know the request";
    case Critical::data_error:
      return "a data error on the medium";
    case Critical::bad_request:
      return "the device refused the request";
    case Critical::seek_error:
      return "a seek error on the medium";
    case Critical::unknown_medium:
      return "the medium is of an unknown kind";
    case Critical::sector_not_found:
      return "a sector was not found";
    case Critical::out_of_paper:
      return "the printer is out of paper";
    case Critical::write_fault:
      return "the medium could not be written";
    case Critical::read_fault:
      return "the medium could not be read";
    case Critical::general_failure:
      return "an input/output error";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new condition lacks its words.
  return "an input/output error";
}

inline std::string_view dos_words(DosError error, ErrorCause cause) {
  // The cause is looked at before the error code because it is more specific: access_denied with a
  // sharing_violation cause reads as a file in use, not as "access denied".
  if (cause == ErrorCause::sharing_violation) return "the file is in use or locked by another run";
  if (cause == ErrorCause::lock_violation) return "a part of the file is locked";
  if (cause == ErrorCause::no_directory_room) return "no room for another name in the directory";
  switch (error) {
    case DosError::file_not_found:
      return "no such file";
    case DosError::path_not_found:
      return "no such directory on the way";
    case DosError::too_many_open_files:
      return "too many open files";
    case DosError::access_denied:
      return "access denied";
    case DosError::invalid_handle:
      return "the handle is not open";
    case DosError::none:
      break;
  }
  return "the request failed";
}

// What a fault means, in words.
inline std::string_view fault_words(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::error:
      return dos_words(fault.error, fault.cause);
    case Fault::Kind::critical:
      return critical_words(fault.critical);
    case Fault::Kind::timeout:
      return "the device did not answer in time";
    case Fault::Kind::overflow:
      return "input came faster than it was read";
    case Fault::Kind::full:
      return "no room left on the medium";
    case Fault::Kind::none:
    case Fault::Kind::cut_short:
      break;
  }
  // An empty view means there is nothing to report, so describe_fault gives an empty string for
  // these kinds when the system's words are empty too.
  return {};
}

// The words of a failed request: the system's own when it gave some, with the first letter in
// lower case to run on in a line, else the fault's meaning.
inline std::string describe_fault(const Fault& fault, std::string system_words) {
  // Strips from the end until another character stands there: "Access is denied.\r\n" becomes
  // "Access is denied". A message of only these characters ends up empty and falls back to the
  // fault's meaning.
  while (!system_words.empty() && (system_words.back() == '.' || system_words.back() == '\n' ||
                                   system_words.back() == '\r' || system_words.back() == ' ')) {
    system_words.pop_back();
  }
  if (system_words.empty()) return std::string{fault_words(fault)};
  // A second capital marks an abbreviation, which keeps its case: "CRC error" stays, while "Access
  // is denied" becomes "access is denied".
  if (system_words[0] >= 'A' && system_words[0] <= 'Z' &&
      (system_words.size() < 2 || !(system_words[1] >= 'A' && system_words[1] <= 'Z'))) {
    system_words[0] = static_cast<char>(system_words[0] - 'A' + 'a');
  }
  return system_words;
}

}  // namespace host::shared
