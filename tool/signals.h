// The interrupt flag of the run and the handler that sets it.
#ifndef ZELKOV_TOOL_SIGNALS_H
#define ZELKOV_TOOL_SIGNALS_H

#include <csignal>

// 0 at start; set to 1 by note_signal and never reset. The write and delete
// commands test it between records; it is the exit status of a normal run.
extern volatile std::sig_atomic_t interrupted;

// Installs note_signal for SIGINT, SIGTERM, SIGHUP and SIGQUIT, in that order.
void catch_signals();

// Signal handler: stores 1 into `interrupted`; prints nothing, ends nothing.
void note_signal(int signal_number);

#endif
