/*
 * Charges are checked before they are counted, so a refusal leaves used_ unchanged; gathering only
 * tests its running count and charges the store once, at the finish.
 */
#include "runtime/text_store.h"

#include "runtime/failure.h"
#include "runtime/messages.h"

namespace runtime {

void TextStore::charge_text(std::size_t length) {
  if (!fits_text(length)) failure::raise(messages::kOutOfStringSpace);
  used_ += footprint(length);
}

void TextStore::charge_block(std::size_t bytes) {
  // Comparing with what is free avoids a sum that could wrap.
  if (bytes > free()) failure::raise(messages::kOutOfMemory);
  used_ += bytes;
}

void TextGathering::count_taken() {
  ++taken_;
  if (!store_.fits_text(taken_)) failure::raise(messages::kOutOfStringSpace);
}

void TextGathering::keep_all(std::string_view bytes) {
  if (!store_.fits_text(taken_ + bytes.size())) {
    for (char byte : bytes) keep(byte);  // raises at the byte that no longer fits
    return;
  }
  taken_ += bytes.size();
  value_.append(bytes);
}

std::string TextGathering::finish() {
  // Charged before the move, while value_ still has its size.
  store_.charge_text(value_.size());
  return std::move(value_);
}

}  // namespace runtime
