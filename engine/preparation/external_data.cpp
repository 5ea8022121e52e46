#include "engine/preparation/external_data.h"

namespace tamberlin {

Result<json::Value> run_external_data_conversion(const Catalogue&, const std::filesystem::path&,
                                                 const std::filesystem::path&, const CancelFlag&) {
  return fail("The external-data conversion is not available in this build");
}

}  // namespace tamberlin
