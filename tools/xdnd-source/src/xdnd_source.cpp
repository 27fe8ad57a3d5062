/*
 * Plays the source side of an XDND drag over Xlib, using a hidden window as the selection owner
 * and return address. enter() must come first: it fixes the target, file list, protocol version
 * and timestamp that position(), drop() and leave() then rely on. position() and drop() each send
 * a message and run pump(), which hands events to handle() until the awaited flag is set or time
 * runs out. The target's requests for the file list are answered in that same loop, so data is
 * served only while one of those two is waiting.
 */
#include "xdnd-source/xdnd_source.h"

#include <poll.h>

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pavoret::testbed {

namespace fs = std::filesystem;

// An empty name is passed as null, which makes Xlib read DISPLAY. If the open fails, dpy_ stays
// null and no window exists; the other methods use dpy_ unchecked.
XdndSource::XdndSource(const std::string& display) : dpy_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    if (!dpy_) return;
    // A window may go away mid-drag: the call fails, the drag goes on.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    // server_time() depends on this mask: without it no PropertyNotify would arrive and its wait
    // would never end.
    attrs.event_mask = PropertyChangeMask;
    // Never mapped: it only owns the selection and receives the replies.
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attrs);
    XSync(dpy_, False);
}

XdndSource::~XdndSource() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
}

unsigned long XdndSource::atom(const char* name) { return XInternAtom(dpy_, name, False); }

std::string XdndSource::uri_list(const std::vector<fs::path>& files) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& f : files) {
        out += "file://";
        // Paths are made absolute because the receiving process may have another working
        // directory. The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F.
        for (unsigned char c : fs::absolute(f).string()) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                               c == '-' || c == '_' || c == '.' || c == '~';
            if (plain) out += static_cast<char>(c);
            else out += {'%', hex[c >> 4], hex[c & 15]};
        }
        out += "\r\n";
    }
    return out;
}

// Returns 0 for a missing property, a failed read or an unexpected layout, so callers can treat 0
// as "does not take drops".
int XdndSource::aware_version(unsigned long window) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, window, atom("XdndAware"), 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success ||
        !data)
        return 0;
    // Xlib returns format 32 items as longs, even where a long has 64 bits.
    const int version = (n == 1 && format == 32) ? static_cast<int>(*reinterpret_cast<long*>(data)) : 0;
    XFree(data);
    return version;
}

// Descends from the root through the child under the point and keeps the deepest aware window.
// With an unaware frame, an aware client and an unaware inner widget, the client is returned; 0
// means none was aware.
unsigned long XdndSource::target_at(int root_x, int root_y) {
    Window at = DefaultRootWindow(dpy_), found = 0;
    int x = root_x, y = root_y;
    for (int depth = 0; depth < 32; ++depth) {
        Window child = None;
        if (!XTranslateCoordinates(dpy_, DefaultRootWindow(dpy_), at, root_x, root_y, &x, &y, &child) || child == None)
            break;
        at = child;
        if (aware_version(at) > 0) found = at;
    }
    return found;
}

// A timestamp of the server's clock: the time of a property change of our
// own window (selection ownership wants a real time, not CurrentTime).
unsigned long XdndSource::server_time() {
    const Atom stamp = atom("PAVORET_XDND_TIME");
    // Appending zero bytes leaves the value as it was but still raises a PropertyNotify carrying
    // the server's time.
    XChangeProperty(dpy_, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XSync(dpy_, False);
    XEvent e;
    // Takes only a matching event off the queue, so others stay there for pump().
    XWindowEvent(dpy_, window_, PropertyChangeMask, &e);
    return e.xproperty.time;
}

void XdndSource::send(const char* type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = dpy_;
    e.xclient.window = target_;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(window_);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(dpy_, target_, False, NoEventMask, &e);
    XFlush(dpy_);
}

bool XdndSource::enter(unsigned long target, const std::vector<fs::path>& files) {
    target_ = target;
    uris_ = uri_list(files);
    served_ = 0;
    status_seen_ = accepted_ = finished_ = finished_ok_ = false;
    error_.clear();
    const int theirs = aware_version(target);
    if (theirs == 0) {
        error_ = "the window is not XdndAware";
        return false;
    }
    // Both sides speak the lower version: 3 against our 5 gives 3, and 6 gives 5. It travels in
    // the top byte of l[1] of XdndEnter.
    version_ = std::min(5, theirs);
    time_ = server_time();
    XSetSelectionOwner(dpy_, atom("XdndSelection"), window_, time_);
    // One type: no XdndTypeList needed (bit 0 of l[1] stays clear).
    send("XdndEnter", static_cast<long>(version_) << 24, static_cast<long>(atom("text/uri-list")), 0, 0);
    return true;
}

bool XdndSource::position(int root_x, int root_y, std::chrono::milliseconds limit) {
    // Cleared before sending, so a reply to an earlier position cannot end this wait.
    status_seen_ = false;
    // The point is packed as x in the high 16 bits and y in the low: 300,200 becomes 0x012C00C8.
    // The mask stops a negative y from overwriting x.
    send("XdndPosition", 0, (static_cast<long>(root_x) << 16) | (root_y & 0xFFFF), static_cast<long>(time_),
         static_cast<long>(atom("XdndActionCopy")));
    if (!pump([this] { return status_seen_; }, limit)) {
        error_ = "no XdndStatus";
        return false;
    }
    // A refusal returns false without writing error_; only a timeout sets it here.
    return accepted_;
}

void XdndSource::leave() {
    send("XdndLeave", 0, 0, 0, 0);
    XSync(dpy_, False);
}

bool XdndSource::drop(std::chrono::milliseconds limit) {
    send("XdndDrop", 0, static_cast<long>(time_), 0, 0);
    if (!pump([this] { return finished_; }, limit)) {
        error_ = "no XdndFinished";
        return false;
    }
    // Ownership is given up only after XdndFinished, since the target may fetch the data until
    // then.
    XSetSelectionOwner(dpy_, atom("XdndSelection"), None, time_);
    XFlush(dpy_);
    return finished_ok_;
}

template <class Done>
bool XdndSource::pump(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Drain Xlib's queue before polling: events already read from the socket would not wake
        // poll().
        while (XPending(dpy_) > 0 && !done()) {
            XEvent e;
            XNextEvent(dpy_, &e);
            handle(&e);
        }
        if (done()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Waits are cut to at most one second, so a 2500 ms limit with no traffic takes about
        // three rounds. The poll result is not needed because the loop checks the queue and the
        // deadline again.
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    return true;
}

void XdndSource::handle(void* event) {
    XEvent& e = *static_cast<XEvent*>(event);
    if (e.type == ClientMessage && e.xclient.window == window_) {
        const Atom type = e.xclient.message_type;
        if (type == atom("XdndStatus")) {
            status_seen_ = true;
            accepted_ = (e.xclient.data.l[1] & 1) != 0;
        } else if (type == atom("XdndFinished")) {
            finished_ = true;
            // Version 5 says whether the drop was taken; older targets do not.
            finished_ok_ = version_ < 5 || (e.xclient.data.l[1] & 1) != 0;
        }
        return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // Old clients leave the property out: the target's name is used then.
    reply.xselection.property = r.property != None ? r.property : r.target;
    if (r.selection != atom("XdndSelection")) {
        // A SelectionNotify whose property is None tells the requestor that the conversion was
        // refused.
        reply.xselection.property = None;
    } else if (r.target == atom("TARGETS")) {
        const long targets[] = {static_cast<long>(atom("TARGETS")), static_cast<long>(atom("text/uri-list"))};
        XChangeProperty(dpy_, r.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 2);
    } else if (r.target == atom("text/uri-list")) {
        XChangeProperty(dpy_, r.requestor, reply.xselection.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
        ++served_;
    } else {
        reply.xselection.property = None;
    }
    // Sent after the property is written, because the requestor reads it once this notice arrives.
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
}

}  // namespace pavoret::testbed
