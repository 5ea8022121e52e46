/*
 * Sums the user and system times getrusage reports for the process into seconds.
 */
#include "platform/process_times.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tamberlin::platform {

Result<double> process_cpu_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return fail(std::strerror(errno));
  // For example, 2 s and 500000 µs give 2.5.
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace tamberlin::platform
