/*
 * Keeps the run's interrupt flag, and installs a handler that sets it for four signals.
 */
#include "tool/signals.h"

volatile std::sig_atomic_t interrupted = 0;

void note_signal(int /*signal_number*/) { interrupted = 1; }

void catch_signals() {
    std::signal(SIGINT, note_signal);
    std::signal(SIGTERM, note_signal);
    std::signal(SIGHUP, note_signal);
    std::signal(SIGQUIT, note_signal);
}
