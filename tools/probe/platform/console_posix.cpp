// POSIX: SIGINT and SIGTERM are blocked in every thread and taken by sigwait()
// on a thread of their own, which turns them into a stop request, so the
// library's run is never interrupted halfway.
#include "platform/console.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace probe {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void take_signals() {
    sigset_t set = stop_signals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) {
            continue;
        }
        if (stop_requested()) {
            std::_Exit(128 + signal_number);
        }
        request_stop();
    }
}

} // namespace

void catch_stop_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(take_signals).detach();
}

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int stdout_terminal_columns() {
    winsize size = {};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
    return 0;
}

void enable_terminal_redraw() {}

void use_utf8_output() {}

} // namespace probe
