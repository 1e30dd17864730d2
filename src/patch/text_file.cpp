#include "patch/text_file.h"

#include <utility>

#include "rules/ascii.h"
#include "runtime/channel_io.h"
#include "runtime/failure.h"
#include "runtime/messages.h"

namespace text_file {
namespace {

using rules::kCr;
using rules::kLf;
using rules::kNul;
using runtime::ByteReader;

}  // namespace

std::string read_line(runtime::Channels& channels, int number, runtime::TextStore& store,
                      std::string room) {
  ByteReader reader{channels, number};
  int byte = reader.next();
  if (byte == ByteReader::kEnd) failure::raise(messages::kInputPastEnd);
  runtime::TextGathering line{store, std::move(room)};
  bool after_lf = false;  // one CR directly after an LF stays in the line
  for (; byte != ByteReader::kEnd; byte = reader.next()) {
    const char c = static_cast<char>(byte);
    if (c == kCr && !after_lf) {
      if (reader.on_named_device()) break;
      reader.take_lf_after_cr();
      break;
    }
    if (c == kNul) {
      line.drop();
      after_lf = false;
      continue;
    }
    line.keep(c);
    after_lf = c == kLf;
    if (const std::string_view run = reader.ordinary_run(); !run.empty()) {
      line.keep_all(run);
      after_lf = run.back() == kLf;
    }
  }
  return line.finish();
}

void write_line(runtime::Channels& channels, int number, std::string_view value) {
  runtime::ByteWriter writer{channels, number};
  // Asked with the whole length before a byte is put, so the break comes ahead of the value.
  if (writer.needs_new_line_for(value.size())) writer.put_line_end();
  writer.put_all(value);
  writer.put_line_end();
  writer.finish_line();
}

}  // namespace text_file
