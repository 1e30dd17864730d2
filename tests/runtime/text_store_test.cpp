/*
 * Pins the byte accounting of a text store: what a value or a block costs, which error a refused
 * charge raises (14 for text, 7 for a block), and how gathering counts bytes it will not keep. In
 * the expectations, error 0 means that nothing was raised.
 */
#include "runtime/text_store.h"

#include <gtest/gtest.h>

#include "runtime/failure.h"
#include "support/raised.h"

namespace {

using runtime::TextGathering;
using runtime::TextStore;

TEST(TextStore, ATextValueTakesItsLengthPlusTwoRoundedUpToEven) {
  EXPECT_EQ(TextStore::footprint(0), 0u);
  // 1 + 2 = 3 bytes round up to 4, while an empty text takes nothing at all.
  EXPECT_EQ(TextStore::footprint(1), 4u);
  EXPECT_EQ(TextStore::footprint(2), 4u);
  EXPECT_EQ(TextStore::footprint(3), 6u);
  EXPECT_EQ(TextStore::footprint(32766), 32768u);
}

TEST(TextStore, RaisesOutOfStringSpaceOnlyWhenTheValueFindsNoRoom) {
  TextStore store{100};
  store.charge_text(96);  // 98 bytes
  EXPECT_EQ(store.free(), 2u);
  EXPECT_EQ(support::error_raised_by([&] { store.charge_text(0); }), 0);
  EXPECT_EQ(support::error_raised_by([&] { store.charge_text(1); }), 14);
  EXPECT_EQ(store.free(), 2u) << "a refused value takes nothing";
}

TEST(TextStore, NeverHoldsAValueOf32767BytesEvenWithRoomToSpare) {
  TextStore store{1000000};
  EXPECT_EQ(support::error_raised_by([&] { store.charge_text(32767); }), 14);
  EXPECT_EQ(support::error_raised_by([&] { store.charge_text(32766); }), 0);
}

TEST(TextStore, AChannelBlockThatFindsNoRoomIsOutOfMemory) {
  TextStore store{600};
  EXPECT_EQ(support::error_raised_by([&] { store.charge_block(572); }), 0);
  // At most 28 of the 600 bytes are left after the first block.
  EXPECT_EQ(support::error_raised_by([&] { store.charge_block(572); }), 7);
  store.release_block(572);
  EXPECT_EQ(store.used(), 0u);
}

TEST(TextGathering, CountsDroppedBytesWhileGatheringButChargesOnlyTheValue) {
  TextStore store{60};
  TextGathering gathering{store};
  // With the kept byte, 51 bytes are gathered, which would take 54 of the 60.
  for (int i = 0; i < 50; ++i) gathering.drop();
  gathering.keep('a');
  EXPECT_EQ(gathering.finish(), "a");
  EXPECT_EQ(store.used(), 4u);
}

TEST(TextGathering, AnEndlessRunOfDroppedBytesEndsInOutOfStringSpace) {
  TextStore store;
  TextGathering gathering{store};
  // The raised error is the only way out of this loop.
  EXPECT_EQ(support::error_raised_by([&] {
              for (;;) gathering.drop();
            }),
            14);
}

}  // namespace
