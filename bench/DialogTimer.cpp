// Drives the upload dialog under an X server for the benchmark.
//
//   trelvo-bench-dialog-timer wait TITLE-PREFIX SECONDS
//       waits until a window whose title starts so is shown; prints its id
//   trelvo-bench-dialog-timer enter TITLE SECONDS
//       presses Enter where the keyboard focus is, waits until a window of
//       exactly that title is shown and prints the seconds between the two;
//       then presses Enter again once that window has the focus and waits
//       until it is gone, which closes a message box
//
// The press goes through the X test extension, as a person's would, and the
// watch looks at the window tree whenever the window manager reports a change,
// in this one process, so no program start lies between the press and the clock.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
    void operator()(void* data) const { XFree(data); }
};

// Errors from windows that vanish while the tree is walked are expected.
int IgnoreErrors(Display* /*display*/, XErrorEvent* /*error*/) {
    return 0;
}

std::string Title(Display* display, Window window) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr) {
        return {};
    }
    const std::unique_ptr<char, XFreer> owned(name);
    return name;
}

bool Shown(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

// The first shown window under `parent`, down to the clients inside the
// window manager's frames, whose title matches.
std::optional<Window> Find(Display* display, Window parent, std::string_view title, bool prefix,
                           int depth) {
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) {
        return std::nullopt;
    }
    const std::unique_ptr<Window, XFreer> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        const Window child = children[i];
        const std::string name = Title(display, child);
        const bool matches = prefix ? name.starts_with(title) : name == title;
        if (matches && Shown(display, child)) {
            return child;
        }
        if (depth > 0) {
            if (auto found = Find(display, child, title, prefix, depth - 1)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// Walks the tree only when the window manager maps, moves or changes a
// window, and every 50 ms in case an event was missed (the times of a 1 MiB
// upload show none is: they did not move from walks every 5 ms).
// Walking it every millisecond kept the X server and this process busy on the
// core the dialog's upload runs on, and the dialog was measured slower for it.
std::optional<Window> WaitFor(Display* display, std::string_view title, bool prefix,
                              Clock::time_point deadline) {
    constexpr std::chrono::milliseconds Fallback{50};
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
        }
        if (auto found = Find(display, root, title, prefix, 2)) {
            return found;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        if (XPending(display) > 0) {
            continue; // the tree changed while it was walked
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd entry{ConnectionNumber(display), POLLIN, 0};
        static_cast<void>(
            ::poll(&entry, 1, static_cast<int>(std::min(left, Fallback).count()) + 1));
    }
}

void PressEnter(Display* display) {
    const KeyCode enter = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, enter, True, CurrentTime);
    XTestFakeKeyEvent(display, enter, False, CurrentTime);
    XFlush(display);
}

bool HasFocus(Display* display, Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // The focus may rest on the client or on a window of its own inside it.
    for (Window at = focus; at != 0 && at != PointerRoot;) {
        if (at == window) {
            return true;
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, at, &root, &parent, &children, &count) == 0) {
            return false;
        }
        const std::unique_ptr<Window, XFreer> owned(children);
        if (parent == root) {
            return false;
        }
        at = parent;
    }
    return false;
}

int Usage() {
    static_cast<void>(
        std::fprintf(stderr, "usage: trelvo-bench-dialog-timer wait|enter TITLE SECONDS\n"));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return Usage();
    }
    const std::string_view mode = argv[1];
    const std::string_view title = argv[2];
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::strtod(argv[3], nullptr)));
    const DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) {
        static_cast<void>(std::fprintf(stderr, "trelvo-bench-dialog-timer: no X display\n"));
        return 1;
    }
    XSetErrorHandler(IgnoreErrors);

    if (mode == "wait") {
        const auto window = WaitFor(display.get(), title, true, deadline);
        if (!window) {
            static_cast<void>(
                std::fprintf(stderr, "trelvo-bench-dialog-timer: no window \"%s\"\n", argv[2]));
            return 1;
        }
        std::printf("%lu\n", static_cast<unsigned long>(*window));
        return 0;
    }
    if (mode != "enter") {
        return Usage();
    }

    XSync(display.get(), False);
    const auto pressed = Clock::now();
    PressEnter(display.get());
    const auto box = WaitFor(display.get(), title, false, deadline);
    const auto shown = Clock::now();
    if (!box) {
        static_cast<void>(
            std::fprintf(stderr, "trelvo-bench-dialog-timer: no window \"%s\"\n", argv[2]));
        return 1;
    }
    std::printf("%.6f\n", std::chrono::duration<double>(shown - pressed).count());
    static_cast<void>(std::fflush(stdout));

    while (!HasFocus(display.get(), *box)) {
        if (Clock::now() >= deadline) {
            static_cast<void>(
                std::fprintf(stderr, "trelvo-bench-dialog-timer: the box never took the focus\n"));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    PressEnter(display.get());
    while (Shown(display.get(), *box)) {
        if (Clock::now() >= deadline) {
            static_cast<void>(std::fprintf(stderr, "trelvo-bench-dialog-timer: the box stayed\n"));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
