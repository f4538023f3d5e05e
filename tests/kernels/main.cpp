// The kernel test program: runs every kernel's checks and exits non-zero when one failed.
#include "harness.hpp"

#include <cstdio>

int main() {
  kernel_tests::run_price_rules();
  kernel_tests::run_calendar();
  kernel_tests::run_bars();
  kernel_tests::run_orders();
  kernel_tests::run_tick_lane();
  std::printf("%d passed, %d failed\n", kernel_tests::passed, kernel_tests::failed);
  return kernel_tests::failed == 0 ? 0 : 1;
}
