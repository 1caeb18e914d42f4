// window_shown [--repeat N] PROGRAM [ARGS...]
//
// Starts PROGRAM on the X display of $DISPLAY and prints, as one JSON line per start, the time
// from the start (before fork) to the first Expose of a window the program creates: the moment
// its window can first be painted. The program is then ended (SIGTERM, it is our own child)
// before the next start. Exit status 1 when no window came within 20 s.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One start: milliseconds to the first Expose, or a negative number on failure.
double one_start(Display* display, char** argv) {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv);
        std::perror("execvp");
        ::_exit(127);
    }
    double shown = -1;
    const int fd = ConnectionNumber(display);
    while (shown < 0 && ms_since(start) < 20000) {
        if (XPending(display) == 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == CreateNotify) {
            // Before it is mapped: its first Expose cannot have gone yet.
            XSelectInput(display, e.xcreatewindow.window, ExposureMask);
            XFlush(display);
        } else if (e.type == Expose) {
            shown = ms_since(start);
        }
    }
    XSelectInput(display, root, NoEventMask);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    return shown;
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    int repeat = 1;
    if (argc > 2 && std::strcmp(argv[1], "--repeat") == 0) {
        repeat = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: window_shown [--repeat N] PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "window_shown: no X display (DISPLAY is not set or not reachable)\n");
        return 2;
    }
    for (int r = 0; r < repeat; ++r) {
        const double ms = one_start(display, argv + first);
        if (ms < 0) {
            std::fprintf(stderr, "window_shown: no window within 20 s\n");
            return 1;
        }
        std::printf("{\"first_expose_ms\":%.1f}\n", ms);
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
