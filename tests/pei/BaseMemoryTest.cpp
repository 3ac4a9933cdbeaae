// The shared byte helpers: overlap-safe copy in both directions, fill, unaligned little-endian
// access and the 64-by-32-bit division.
#include "pei/BaseMemory.h"

#include "tests/support/CanaryBuffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using quorvel::test::CanaryBuffer;

std::vector<std::uint8_t> Pattern(std::size_t Length) {
  std::vector<std::uint8_t> Bytes(Length);
  std::iota(Bytes.begin(), Bytes.end(), std::uint8_t{1});
  return Bytes;
}

// Copies Length bytes of a 1, 2, 3, ... pattern from Source to Target inside one 64-byte area
// and compares with what a copy through a separate buffer gives.
struct OverlapCase {
  std::size_t Source;
  std::size_t Target;
  std::size_t Length;
};

class MemCopyOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(MemCopyOverlap, MatchesACopyThroughATemporary) {
  const OverlapCase Case = GetParam();
  CanaryBuffer<64> Area;
  const std::vector<std::uint8_t> Initial = Pattern(64);
  std::copy(Initial.begin(), Initial.end(), Area.data());

  std::vector<std::uint8_t> Expected = Initial;
  const std::vector<std::uint8_t> Moved(Initial.begin() + Case.Source,
                                        Initial.begin() + Case.Source + Case.Length);
  std::copy(Moved.begin(), Moved.end(), Expected.begin() + Case.Target);

  EXPECT_EQ(MemCopy(Area.data() + Case.Target, Area.data() + Case.Source, Case.Length),
            Area.data() + Case.Target);
  EXPECT_EQ(std::vector<std::uint8_t>(Area.data(), Area.data() + 64), Expected);
  EXPECT_TRUE(Area.CanariesIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemCopyOverlap,
    ::testing::Values(OverlapCase{8, 9, 16},  // target one above: shifted up, no smearing
                      OverlapCase{9, 8, 16},  // target one below: forwards
                      OverlapCase{0, 7, 40},  // long overlap upwards, word-sized distance less one
                      OverlapCase{7, 0, 40},  // long overlap downwards
                      OverlapCase{3, 11, 8},  // source's last byte right below the target
                      OverlapCase{4, 11, 8},  // source's last byte on the target's first
                      OverlapCase{0, 32, 17}, // apart: words and a tail
                      OverlapCase{33, 1, 23}, // apart, unaligned both
                      OverlapCase{5, 5, 20},  // same address
                      OverlapCase{4, 9, 0},   // nothing
                      OverlapCase{20, 21, 1}));

TEST(BaseMemory, MemCopyOfSameAddressWritesNothing) {
  // On a read-only page any store faults at once.
  const long Page = sysconf(_SC_PAGESIZE);
  void *Area = mmap(nullptr, Page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Area, MAP_FAILED);
  EXPECT_EQ(MemCopy(Area, Area, 64), Area);
  munmap(Area, Page);
}

TEST(BaseMemory, MemFillStaysInsideItsLength) {
  CanaryBuffer<13> Buffer;
  EXPECT_EQ(MemFill(Buffer.data(), 13, 0x5A), Buffer.data());
  for (std::uint8_t Byte : Buffer.bytes()) {
    EXPECT_EQ(Byte, 0x5A);
  }
  EXPECT_TRUE(Buffer.CanariesIntact());
  MemFill(Buffer.data(), 0, 0x00);
  EXPECT_EQ(Buffer.data()[0], 0x5A);
}

TEST(BaseMemory, UnalignedLittleEndianLoadsAndStore) {
  CanaryBuffer<16> Buffer;
  const std::uint8_t Bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  std::copy(std::begin(Bytes), std::end(Bytes), Buffer.data() + 1);
  EXPECT_EQ(LoadU16(Buffer.data() + 1), 0x2211);
  EXPECT_EQ(LoadU32(Buffer.data() + 1), 0x44332211u);
  EXPECT_EQ(LoadU64(Buffer.data() + 1), 0x8877665544332211ull);
  EXPECT_EQ(LoadU64(Buffer.data() + 2), 0x9988776655443322ull);

  EXPECT_EQ(StoreU64(Buffer.data() + 3, 0x0102030405060708ull), 0x0102030405060708ull);
  const std::uint8_t Stored[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(std::equal(std::begin(Stored), std::end(Stored), Buffer.data() + 3));
  EXPECT_EQ(Buffer.data()[2], 0x22); // neighbours untouched
  EXPECT_EQ(Buffer.data()[11], 0xCC);
  EXPECT_TRUE(Buffer.CanariesIntact());
}

TEST(BaseMemory, DivideWithRemainder) {
  struct Case {
    UINT64 Dividend;
    UINT32 Divisor;
    UINT64 Quotient;
    UINT32 Remainder;
  };
  const Case Cases[] = {
      {1234, 10, 123, 4},
      {0, 7, 0, 0},
      {9, 10, 0, 9},
      {0xFFFFFFFFFFFFFFFFull, 1, 0xFFFFFFFFFFFFFFFFull, 0},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, 0x0000000100000001ull, 0},
      {0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFu, 0x0000000100000000ull, 0xFFFFFFFEu},
      {0x123456789ABCDEF0ull, 16, 0x0123456789ABCDEFull, 0},
  };
  for (const Case &C : Cases) {
    UINT32 Remainder = 0xDEADBEEF;
    EXPECT_EQ(DivideWithRemainder(C.Dividend, C.Divisor, &Remainder), C.Quotient) << C.Dividend;
    EXPECT_EQ(Remainder, C.Remainder) << C.Dividend;
  }
  EXPECT_EQ(DivideWithRemainder(1234, 10, nullptr), 123u);
}

} // namespace
