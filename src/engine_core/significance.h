// The level every p-value of permut is read at, for the engine, the console's
// transcript, the readers of a transcript and the validation program alike.
// Headers only and nothing of ours behind it: it reaches the engine's
// libraries without the writer or the stop routine.
#pragma once

namespace permut {

// The single-precision value nearest 0.05: a p-value of exactly 1/20 is at
// least this, so the transcript lists its step and no reading flags it.
inline constexpr float SIGNIFICANCE_LEVEL = 0.05f;

}  // namespace permut
