#include "patch/settings_file.h"

#include "rules/ascii.h"
#include "runtime/channel_io.h"
#include "runtime/failure.h"
#include "runtime/messages.h"

namespace settings_file {
namespace {

using runtime::ByteReader;

using rules::kCr;
using rules::kLf;
using rules::kNul;

constexpr int kSpace = ' ';
constexpr int kQuote = '"';
constexpr int kComma = ',';

// The body of a quoted item, then what may follow its closing quote.
void read_quoted(ByteReader& reader, runtime::TextGathering& item) {
  int byte = reader.next();
  for (; byte != ByteReader::kEnd && byte != kQuote; byte = reader.next()) {
    if (byte == kNul) {
      item.drop();
    } else {
      item.keep(static_cast<char>(byte));
    }
  }
  if (byte == ByteReader::kEnd) return;
  do {
    byte = reader.next();
  } while (byte == kSpace);
  if (byte == ByteReader::kEnd || byte == kComma) return;
  if (byte == kCr) return reader.take_lf_after_cr();
  reader.give_back();  // it begins the next item
}

// Collects an unquoted item from its first byte to the comma, line end or end of file.
void collect_unquoted(ByteReader& reader, int byte, runtime::TextGathering& item) {
  while (byte != ByteReader::kEnd && byte != kComma) {
    if (byte == kCr) return reader.take_lf_after_cr();
    if (byte == kLf) {
      item.drop();
      byte = reader.next();
      if (byte == kCr) {
        item.drop();  // LF CR joins the lines
        byte = reader.next();
      }
      continue;
    }
    if (byte == kNul) {
      item.drop();
    } else {
      item.keep(static_cast<char>(byte));
    }
    byte = reader.next();
  }
}

// The value of collected bytes: leading blanks and tabs removed; a quote then opens a value
// that runs to the next quote; otherwise trailing blanks are removed.
void trim_unquoted(std::string& bytes) {
  bytes.erase(0, bytes.find_first_not_of(" \t"));
  if (!bytes.empty() && bytes.front() == kQuote) {
    const std::size_t close = bytes.find(kQuote, 1);
    bytes = bytes.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    return;
  }
  const std::size_t last = bytes.find_last_not_of(' ');
  bytes.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

std::string read_item(runtime::Channels& channels, int number, runtime::TextStore& store) {
  ByteReader reader{channels, number};
  int byte = reader.next();
  while (byte == kSpace) byte = reader.next();
  if (byte == ByteReader::kEnd) failure::raise(messages::kInputPastEnd);
  runtime::TextGathering item{store};
  if (byte == kQuote) {
    read_quoted(reader, item);
  } else {
    collect_unquoted(reader, byte, item);
    trim_unquoted(item.value());
  }
  return item.finish();
}

}  // namespace settings_file
