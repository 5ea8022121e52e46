/*
 * Rounds the buffer inward to whole 2 MiB pages and advises huge pages for just those; buffers
 * under 8 MiB are skipped.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace tamberlin::platform {

void advise_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t(1) << 21;
  if (data == nullptr || bytes < 4 * kHugePage) return;
  // The start rounds up and the end rounds down, so only pages wholly inside the buffer are
  // advised.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tamberlin::platform
