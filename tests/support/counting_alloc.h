// Counts the dynamic allocations of a test program. Linking
// counting_alloc.cpp into a program replaces the global operator new and
// delete in all their forms (C++ code here never calls malloc directly), so
// a test can show that a path allocates nothing:
//
//   const vexa::test::AllocationCount count;
//   ... run the path ...
//   EXPECT_EQ(count.since(), 0u);
//
// Counts every thread's allocations; meant for single-threaded tests. Only
// for programs of their own: the replacement applies to the whole program.
#pragma once

#include <cstdint>

namespace vexa::test {

// The allocations made since the program started.
uint64_t allocations();

// The allocations made since the object was built.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations()) {}
  uint64_t since() const { return allocations() - start_; }

 private:
  uint64_t start_;
};

}  // namespace vexa::test
