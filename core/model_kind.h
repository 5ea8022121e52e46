// The engine's two music models. Records, packs and installations name one of them
// by its JSON name.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamberlin {

enum class ModelKind : uint8_t { SmallMusic = 0, Medium = 1 };

inline std::string_view model_kind_name(ModelKind kind) {
  return kind == ModelKind::Medium ? "medium" : "small-music";
}

}  // namespace tamberlin
