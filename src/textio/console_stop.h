// The console program's stop routine: the engine's stops as the program
// reports them.
//
// An index out of range and a math error become the stop routine's reports
// (fatal.h), with their tracebacks taken where the stop was raised; the
// permutation library's terminal error becomes its records on standard
// output, through the console writer, and exit status 1.
#pragma once

#include "engine_core/stop.h"

namespace permut {

// The routine itself, for a ScopedStopRoutine (tests that capture stops).
StopRoutine console_stop_routine();

// Makes the calling thread's stops end the process as the program reports
// them, for the rest of the thread's life. Called once at start-up.
void install_console_stops();

}  // namespace permut
