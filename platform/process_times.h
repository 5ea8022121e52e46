// The processor time the whole process has used so far (the counterpart of the kernel
// plus user times of GetProcessTimes), for receipts that report where time went.
#pragma once

#include "core/error.h"

namespace tamberlin::platform {

// Kernel plus user time of every thread of the process, in seconds.
Result<double> process_cpu_seconds();

}  // namespace tamberlin::platform
