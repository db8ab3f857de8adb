// What the long-running modes (--watch, --serve) need from the console: Ctrl-C
// and SIGTERM as a request to stop after the current measurement, and whether
// stdout is a terminal that can be redrawn. One file per platform.
#pragma once

namespace probe {

// Call once, before any thread is started. From then on Ctrl-C and SIGTERM
// (Ctrl-C and Ctrl-Break on Windows) only request a stop; a second one ends
// the process at once. Writes to a closed socket fail with an error instead
// of ending the process.
void catch_stop_signals();

// Sets the stop request and wakes every wait below.
void request_stop();
bool stop_requested();

// Waits up to `seconds`. False when a stop was requested, at once when one
// already was.
bool wait_unless_stopped(double seconds);
void wait_for_stop();

bool stdout_is_terminal();
// The width of the terminal on stdout in columns; 0 when stdout is not a
// terminal or its width is unknown.
int stdout_terminal_columns();
// The width that text for people is fitted to: COLUMNS when it holds a
// whole number (as a shell sets it, or a user to ask for a width), else the
// terminal's; 0 when neither is known (no limit).
int text_columns();
// The width the table must fit in: text_columns() when stdout is a
// terminal, else 0, so that a pipe or a file gets the full table.
int table_columns();
// Readies the terminal on stdout for the escape codes that redraw it.
void enable_terminal_redraw();
// Has a console on stdout show what is written as UTF-8 (the block
// characters of the strips) until the program exits, when the console gets
// its code page back; terminals elsewhere already do.
void use_utf8_output();

} // namespace probe
