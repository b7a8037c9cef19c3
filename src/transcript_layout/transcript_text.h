// The fixed texts of permut's transcript, for the program that writes them
// (src/driver) and the tools that read a transcript back
// (src/plot). Each is a record's text after the record's leading blank.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine_core/checked_array.h"
#include "engine_core/significance.h"  // the significance report lists the steps whose p-value is at least this

namespace permut::transcript {

// The dialogue: each prompt, then the echo of the answer before its integer.
inline constexpr std::string_view PROMPT_STUDIES = "How many studies?";
inline constexpr std::string_view ECHO_STUDIES = "Number of studies=";
inline constexpr std::string_view PROMPT_STEPS = "How many information steps are involved?";
inline constexpr std::string_view ECHO_STEPS = "Number of steps=";
inline constexpr std::string_view PROMPT_RUNS = "How many runs?";
inline constexpr std::string_view ECHO_RUNS = "Number of runs=";

// The table headers.
inline constexpr std::string_view POOLED_HEADER = "         year pooled(y)";
inline constexpr std::string_view STABILITY_HEADER = "changeOR(y)      relW(y)            Zobs(y)";

// The text before a run's number, and the label of a step in the
// significance report.
inline constexpr std::string_view RUN_LABEL = "run=";
inline constexpr std::string_view SIG_LABEL = "sig";

}  // namespace permut::transcript
