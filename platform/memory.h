// Large working buffers: asking the kernel to back them with huge pages, so that the first
// write into hundreds of megabytes of fresh memory takes one fault per 2 MiB instead of one
// per 4 KiB (a cost that dominates on virtual machines).
#pragma once

#include <cstddef>

namespace tamberlin::platform {

// Advises transparent huge pages for the 2 MiB-aligned pages inside [data, data + bytes).
// Buffers smaller than a few huge pages are left alone; the advice never fails the caller.
void advise_huge_pages(void* data, size_t bytes);

}  // namespace tamberlin::platform
