// The lateness measure of the T->O productions on synthetic arrival times.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "eips_client.h"

namespace vexa::eips {
namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kRpi = 2000 * kUs;
constexpr uint64_t kStart = 5'000'000'000ull;  // any clock reading

TEST(GridLateness, ArrivalTables) {
  const struct {
    const char* name;
    std::vector<uint64_t> arrivals_us;  // from kStart
    std::vector<uint32_t> lateness_us;
    uint64_t empty_slots;
  } cases[] = {
      {"on the grid", {0, 2000, 4000, 6000, 8000}, {0, 0, 0, 0, 0}, 0},
      {"one late by 300 us", {0, 2000, 4300, 6000, 8000}, {0, 0, 300, 0, 0}, 0},
      {"late by more than half an RPI", {0, 2000, 5900, 6000, 8000, 10000}, {0, 0, 1900, 0, 0, 0}, 0},
      {"one empty slot: the later ones stay on the grid", {0, 2000, 6000, 8000}, {0, 0, 0, 0}, 1},
      {"a burst after a gap", {0, 2000, 8500, 8510, 8520, 10000, 12000}, {0, 0, 500, 510, 520, 0, 0}, 2},
      {"the first one read late", {700, 2000, 4000, 6000, 8000}, {700, 0, 0, 0, 0}, 0},
      {"a grid off the clock's zero, with jitter", {123, 2125, 4180, 6123, 8150}, {0, 2, 57, 0, 27}, 0},
      {"a single production", {4000}, {0}, 0},
      {"none", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> arrivals;
    for (uint64_t us : c.arrivals_us) arrivals.push_back(kStart + us * kUs);
    const GridLateness g = grid_lateness(arrivals, kRpi);
    EXPECT_EQ(g.lateness_us, c.lateness_us);
    EXPECT_EQ(g.empty_slots, c.empty_slots);
  }
}

// Real productions: most of them a little late, the earliest fifth spread
// below that, and a few late by almost an RPI. The grid goes to the earliest
// of the cluster; the few stay late by almost an RPI.
TEST(GridLateness, LeadingEdgeOfTheCluster) {
  std::vector<uint64_t> arrivals;
  std::vector<uint32_t> expected;
  for (uint64_t slot = 0; slot < 200; ++slot) {
    uint64_t late_us = 20 + (slot % 8) * 2;              // the bulk: 20..34 us
    if (slot % 5 == 1) late_us = 5 + (slot / 5) % 15;   // the earliest fifth: 5..19 us
    if (slot % 50 == 7) late_us = 1900;                 // a few late by almost an RPI
    arrivals.push_back(kStart + slot * kRpi + late_us * kUs);
    expected.push_back(static_cast<uint32_t>(late_us - 5));
  }
  const GridLateness g = grid_lateness(arrivals, kRpi);
  EXPECT_EQ(g.lateness_us, expected);
  EXPECT_EQ(g.empty_slots, 0u);
}

// Empty slots do not add up into lateness, however many there are, and the
// figures do not depend on where the clock stands.
TEST(GridLateness, ManyGapsKeepThePhase) {
  std::vector<uint64_t> arrivals;
  uint64_t expected_empty = 0;
  for (uint64_t slot = 0; slot < 1000; ++slot) {
    if (slot % 7 == 3) {
      ++expected_empty;
      continue;
    }
    arrivals.push_back(UINT64_MAX / 2 + slot * kRpi + (slot % 5) * kUs);
  }
  const GridLateness g = grid_lateness(arrivals, kRpi);
  ASSERT_EQ(g.lateness_us.size(), arrivals.size());
  EXPECT_EQ(g.empty_slots, expected_empty);
  for (uint32_t late : g.lateness_us) EXPECT_LE(late, 4u);
}

}  // namespace
}  // namespace vexa::eips
