// The plain rearrangement: the clock-seeded draw and the library generator
// stepped one value at a time, RNPER as a top-down shuffle, PERMUTE as two
// RNPER calls. It defines the bits of PERMUTE and permute_repeated in
// src/random. Its clock stream is one per process (the program has one per
// analysis): a test steps it beside a stream of the program.
#pragma once

#include <cstdint>

#include "engine_core/checked_array.h"

namespace permut::reference {

// ClockDraw::draw: flag 1 restarts, 0 continues, any other value reseeds.
float clock_draw(std::int32_t flag);

// RNPER on the reference library generator; K < 1 writes the terminal-error
// report to the console and ends the run.
void RNPER(const std::int32_t& K, IntArray& perm);

// One PERMUTE call: the library generator seeded from the next clock draw.
void PERMUTE(const IntArray& A, const std::int32_t& N, IntArray& B);

}  // namespace permut::reference
