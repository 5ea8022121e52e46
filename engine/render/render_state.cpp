/*
 * Frees what one render hands to the next: sessions first, then the tokenizer, then the verified
 * files, then the buffers.
 */
#include "engine/render/render_state.h"

namespace tamberlin {

void release_render_state(RenderState& state) {
  clear_retained_sessions(state.retained_sessions);
  state.retained_tokenizer.reset();
  release_verified_assets(state.verified_assets);
  state.buffers = RenderBuffers{};
}

}  // namespace tamberlin
