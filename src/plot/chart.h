// What the picture of a run shows, whichever file it came from: the steps
// with their pooled odds ratio, Zobs, p-value and number of studies, the
// reading of the p-values, and the texts around them. Built from a transcript
// or a results file, apart from how it is laid out and drawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plot/results_and_steps.h"
#include "plot/transcript.h"

namespace permut::plot {

struct ChartStep {
  int step = 0;
  double pooled = 0;
  double ci_lower = 0, ci_upper = 0;  // read only when the chart has a band
  bool has_zobs = false;              // the last step has no change ratio, so no Zobs
  double zobs = 0;
  enum class P { Unknown, Value, BelowLevel } p = P::Unknown;  // BelowLevel: left out of the report
  float p_value = 0;                                           // when p is Value
  std::int64_t studies = 0;                                    // the cumulative number of studies; 0 when not known
};

// From which step on the p-values flag no step (p >= 0.05): no evidence,
// from there on, that the order of the studies matters.
struct Reading {
  enum class Kind {
    None,         // no p-values to read (no runs, or a report cut short)
    EveryPValue,  // the step from which on every p-value is at least 0.05
    FamilyWise,   // the step after the last one the family-wise adjustment flags (the results file's column `stable`)
  } kind = Kind::None;
  int stable_step = 0;  // 0: there is no such step
};

struct Chart {
  // Names the data at the top of the picture: --title, or the input's name.
  // Shown as given; the script makes it safe for gnuplot.
  std::string title;
  // The line under it: "Cumulative meta-analysis of 13 studies in 12 ...".
  std::string summary;
  std::vector<ChartStep> steps;  // steps 1, 2, ... in order, at least one
  bool confidence_band = false;
  // Tick labels of the x axis, one per step (years, whole numbers); empty:
  // step numbers.
  std::vector<std::string> x_labels;
  // Written in the lower panel when it has no p-value, or no Zobs, to show.
  std::string p_note, zobs_note;
  Reading reading;
  bool zobs_log = false;  // Zobs on a log axis whatever its range (--zobs-log)
};

// The chart of a transcript; requires t.pooled to be non-empty. The p-values
// are those the report prints, and "below 0.05" for every other step when the
// report is complete and there were runs; then the reading is EveryPValue.
Chart chart_of(const Transcript& t);
// The chart of a results file; requires at least one row. The reading is the
// file's family-wise one when it has the column `stable`, else EveryPValue
// when it has p-values.
Chart chart_of(const Results& r);
// Years on the x axis and the studies of each step; requires one row of
// `steps` per step of `chart`. A step without a year keeps its number; a
// table without any year keeps the step numbers.
void add_steps(Chart& chart, const Steps& steps);

// The step from which on every known p-value is at least 0.05 (a step left out
// of the report counts as below), 0 when the last step with a p-value is below.
// Example: p = 0.2, <0.05, 0.3, 0.6, (none) -> 3.
int every_p_value_step(const std::vector<ChartStep>& steps);

// Whether the step is drawn ringed: a p-value of at least 0.05, as the report
// prints with "sig".
bool is_sig(const ChartStep& s);

// Whether Zobs goes on a log axis: when asked (--zobs-log), or when its
// positive values span more than two decades, so that the late steps, whose
// sums are short, do not sit flat on zero.
bool zobs_on_log_axis(const Chart& chart);

// The name of a step for texts: "step 5 (1961)" with years, "step 5" without.
std::string step_name(const Chart& chart, int step);
// The reading in words. Examples: "every p-value from step 5 (1961) on is at
// least 0.05"; "no step flagged from step 5 on (family-wise)"; "every step
// flagged (family-wise)"; "no step after which every p-value is at least
// 0.05"; "" for Reading::Kind::None.
std::string reading_text(const Chart& chart);

// The texts of p-values, three (or `decimals`) decimals, p >= 0.05 never
// rounded below it and p < 0.05 never rounded up to it.
// Examples: 0.16f -> "p=0.160", 0.0495f -> "p<0.050", 0.0004f -> "p<0.001",
// 0 -> "p=0.000", 1 -> "p=1.000"; with 2 decimals 0.0495f -> "p<0.05".
std::string p_text(float p, int decimals = 3);

}  // namespace permut::plot
