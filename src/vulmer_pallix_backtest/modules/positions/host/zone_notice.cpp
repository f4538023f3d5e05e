// The one notice that the process's local time zone is not Taiwan's.
#include "host/zone_notice.hpp"

#include <nanobind/nanobind.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pos::zone_notice {

void warn_once_if_not_taipei() {
  static bool done = false;
  if (done)
    return;
  done = true;
  constexpr long taipei = 8 * 3600;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local) || local.tm_gmtoff == taipei)
    return;
  const long offset = local.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  char text[320];
  std::snprintf(text, sizeof text,
                "the local time zone is UTC%c%02ld:%02ld, not Taiwan's UTC+08:00: time stamps are "
                "read as local times, so ticks fall into other bars and sessions here; set "
                "TZ=Asia/Taipei before Python starts (or set it and call time.tzset() before the "
                "first tick)",
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  if (PyErr_WarnEx(PyExc_UserWarning, text, 1) < 0)
    throw nanobind::python_error();
}

} // namespace pos::zone_notice
