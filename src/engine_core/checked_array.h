// Fixed-capacity, 1-based arrays with an index check on every access.
//
// Every array of the program holds MAXDIM elements, indices 1..MAXDIM, all zero
// at start. An index outside that range stops at once with the array-bounds
// condition (161); elements stored before stay stored.
#pragma once

#include <cstdint>

namespace permut {

inline constexpr int MAXDIM = 100;

// Raises the array-bounds stop (condition 161) for `index` (see stop.h). Kept
// out of line so that the frame that made the bad access is the first one a
// traceback shows.
[[noreturn]] void bounds_failure(int index);

template <typename T>
class Array {
 public:
  // Requires nothing; an index outside 1..MAXDIM stops the program (161).
  // Example: a(1) is the first element, a(100) the last, a(101) stops.
  T& operator()(int i) {
    if (i < 1 || i > MAXDIM) bounds_failure(i);
    return v_[i - 1];  // the one place where 1-based becomes 0-based
  }
  const T& operator()(int i) const {
    if (i < 1 || i > MAXDIM) bounds_failure(i);
    return v_[i - 1];
  }

 private:
  T v_[MAXDIM] = {};
};

using RealArray = Array<float>;
using IntArray = Array<std::int32_t>;

}  // namespace permut
