// Windows: the console runs its control handler on a thread of its own, so
// the handler can set the stop request directly.
#include "probe_console.h"

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <windows.h>

namespace probe {

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (stop_requested()) {
            std::_Exit(130);
        }
        request_stop();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void catch_stop_signals() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stdout_is_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}

void enable_terminal_redraw() {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        // ENABLE_VIRTUAL_TERMINAL_PROCESSING, Windows 10 and later; older
        // consoles refuse it and show the codes as text.
        SetConsoleMode(console, mode | 0x0004);
    }
}

void use_utf8_output() {
    SetConsoleOutputCP(CP_UTF8);
}

} // namespace probe
