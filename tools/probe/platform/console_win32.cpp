// Windows: the console runs its control handler on a thread of its own, so
// the handler can set the stop request directly.
#include "platform/console.h"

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

int stdout_terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (stdout_is_terminal() &&
        GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        return columns > 0 ? columns : 0;
    }
    return 0;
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

namespace {

UINT code_page_before = 0;

// The console outlives the program: it gets its code page back.
void restore_code_page() {
    SetConsoleOutputCP(code_page_before);
}

} // namespace

void use_utf8_output() {
    UINT current = GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8 || code_page_before != 0) {
        return; // no console, already UTF-8, or done before
    }
    code_page_before = current;
    if (SetConsoleOutputCP(CP_UTF8)) {
        std::atexit(restore_code_page);
    }
}

} // namespace probe
