// The widths of the free-form records of permut's transcript, for the writer
// (textio's ListWriter) and the tools that read a transcript back.
#pragma once

namespace permut {

inline constexpr int RECORD_WIDTH = 80;
inline constexpr int INTEGER_WIDTH = 12;
inline constexpr int REAL_WIDTH = 15;

}  // namespace permut
