#include "OneThreadScope.h"

#include <gtest/gtest.h>

#include <thread>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

// The scope turns the intra-op threads off for its own thread only, gives the
// count back when it ends, nests, and leaves the values of what runs in it
// as they are with threads.
TEST(OneThreadScope, OneThreadForTheScopeOfThisThreadAlone) {
  at::set_num_threads(4);
  const at::Tensor x = at::rand({1 << 20});
  const at::Tensor threaded = at::log1p(x * 1000.0);
  {
    const OneThreadScope outer;
    EXPECT_EQ(at::get_num_threads(), 1);
    int elsewhere = 0;
    std::thread other([&] { elsewhere = at::get_num_threads(); });
    other.join();
    EXPECT_EQ(elsewhere, 4);
    {
      const OneThreadScope inner;
      EXPECT_EQ(at::get_num_threads(), 1);
    }
    EXPECT_EQ(at::get_num_threads(), 1);
    EXPECT_TRUE(at::equal(at::log1p(x * 1000.0), threaded));
  }
  EXPECT_EQ(at::get_num_threads(), 4);

  // A thread whose first question about threads comes inside the scope.
  int inside = 0;
  int after = 0;
  std::thread fresh([&] {
    {
      const OneThreadScope scope;
      at::Tensor y = at::relu(x - 0.5);
      inside = at::get_num_threads();
    }
    after = at::get_num_threads();
  });
  fresh.join();
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(after, 4);
}
