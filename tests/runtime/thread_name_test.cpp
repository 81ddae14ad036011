/*
 * Checks that a short thread name reads back unchanged and a longer one is cut to its first 15
 * bytes.
 */
#include "runtime/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace rivul::detail {
namespace {

TEST(ThreadName, CutToFifteenBytes) {
  std::string short_name, long_name;
  // Uses a separate thread, so the test runner's own keeps its name.
  std::thread([&] {
    set_current_thread_name("stage");
    short_name = current_thread_name();
    set_current_thread_name("window_aggregate/sub12");
    long_name = current_thread_name();
  }).join();
  EXPECT_EQ(short_name, "stage");
  EXPECT_EQ(long_name, "window_aggregat");
}

}  // namespace
}  // namespace rivul::detail
