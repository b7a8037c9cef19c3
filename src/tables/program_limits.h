// The values permut reads from its data files, and the values its
// single-precision arithmetic can take, for permut-prepare
// (which refuses a table whose values lie outside them) and for --check
// (which reports a folder whose files hold such values).
//
// permut pools each step from the weights 1/VAR and the logarithms of the
// odds ratios, takes the exponential of every pooled value and of its
// standard error, and squares the change of the pooled odds ratio from step
// to step, each result stored in float. A value outside these limits makes
// one of those results overflow or lose all precision: the program then stops
// (a math error, exit status 3) or prints Infinity or NaN in its tables.
//
// Pure code: nothing but the standard library and the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_core/checked_array.h"

namespace permut::tables {

// A table of at most MAXDIM studies is a few kilobytes; a file beyond this
// size is refused unread, by permut-prepare and by the browser page.
inline constexpr std::size_t MAX_TABLE_BYTES = std::size_t{16} << 20;

// The program adds the subjects in 32-bit whole numbers.
inline constexpr std::int64_t MAX_TOTAL_SUBJECTS = 2147483647;

// The largest ratio between two odds ratios of one data set. The program's
// statistic squares the ratio of consecutive pooled odds ratios (each lies
// between the smallest and the largest study's) and sums 99 such terms, each
// weighted by up to sqrt(2^31); below this limit the sum stays far inside
// single precision.
inline constexpr double MAX_ODDS_RATIO_SPREAD = 1e15;

// A real as the data files hold it: 9 significant digits of the double, the
// shortest form of printf's %g (no locale): 0.391138273, 0.25, 1.56304319,
// 2.68811714e+43.
std::string nine_digits(double v);

// The double nearest to a decimal number ("0.357124952", "-1e5", "+2"),
// read as permut's list reader converts one: correctly rounded, without the
// locale; beyond the double range, +-infinity, or 0 for a negative exponent.
// Requires a number in the plain syntax of digits, a point and an exponent.
double read_decimal(const std::string& text);

// The float permut reads for `v` written as nine_digits(v): the digits
// correctly rounded to double, then to float, as its list reader converts a
// real. This is the float nearest to `v` itself except when `v` lies within
// half a unit of the ninth digit of a midpoint between two floats (as the
// second bcg variance does: one float further). Requires a finite `v`;
// beyond the float range the result is infinite (the reader would stop).
// Example: program_float(0.35712495234) -> 0.357124954f (from "0.357124952").
float program_float(double v);

// A value that is outside the limits: what a value must be, and why.
struct LimitFault {
  std::string expected;  // completes "expected ...": "one of at least 1.17549435e-38"
  std::string why;       // what the program does with it: "the program prints Infinity or NaN"
};

// Whether permut can take `v`, the float it reads from OR.txt, as an odds
// ratio: positive, not subnormal, and with a logarithm whose exponential is
// finite in float again. Returns the fault, or an empty `expected` when it can.
// Example: odds_ratio_fault(1e-40f).expected ->
//   "one of at least 1.17549435e-38 (smaller ones are subnormal in single precision)".
LimitFault odds_ratio_fault(float v);

// The same for a variance read from VAR.txt: positive, at least
// min_variance() (the sums of up to 100 weights 1/VAR stay finite), and small
// enough that the standard error of a step of this study alone has a finite
// exponential.
LimitFault variance_fault(float v);

// The least variance: 100 weights times the square of the widest span of log
// odds ratios stay below the largest float. About 9.25e-33.
double min_variance();

// The limits in plain words, for messages: "1.17549435e-38".
std::string limit_text(double v);

}  // namespace permut::tables
