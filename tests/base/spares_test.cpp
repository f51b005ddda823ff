#include "base/spares.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Buffers that count how many of them are alive.
struct Counted {
  explicit Counted(size_t size, int& alive) : size(size), alive(alive) { ++alive; }
  ~Counted() { --alive; }
  size_t size;
  int& alive;
};
using Buffer = std::unique_ptr<Counted>;
struct SizeOf {
  size_t operator()(const Buffer& buffer) const { return buffer->size; }
};

TEST(Spares, KeepAFewBuffersAndHandOutOnlyOnesOfTheSizeAsked) {
  struct Case {
    std::string name;
    size_t kept;                  // what the store keeps at most
    std::vector<size_t> freed;    // sizes kept, in this order
    size_t asked;                 // the size taken then
    bool found;                   // whether a buffer comes out
    size_t left;                  // buffers kept afterwards
  };
  const std::vector<Case> cases{
      {"the size kept", 4, {100, 200}, 200, true, 1},
      {"no buffer of that size", 4, {100, 200}, 300, false, 2},
      {"an empty store", 4, {}, 100, false, 0},
      {"the oldest gives way", 2, {100, 200, 300}, 100, false, 2},
      {"the newest stay", 2, {100, 200, 300}, 300, true, 1},
      {"nothing kept at all", 0, {100}, 100, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int alive = 0;
    {
      zelt::Spares<Buffer, SizeOf> spares(c.kept, SizeOf{});
      for (size_t size : c.freed) spares.keep(std::make_unique<Counted>(size, alive));
      EXPECT_EQ(alive, int(std::min(c.kept, c.freed.size()))) << "buffers beyond the kept ones are freed at once";
      Buffer taken = spares.take(c.asked);
      EXPECT_EQ(bool(taken), c.found);
      if (taken) {
        EXPECT_EQ(taken->size, c.asked);
      }
      EXPECT_EQ(spares.count(), c.left);
      spares.keep(Buffer{});  // an empty buffer is not kept
      EXPECT_EQ(spares.count(), c.left);
    }
    EXPECT_EQ(alive, 0) << "the store frees what it keeps";
  }
}

}  // namespace
