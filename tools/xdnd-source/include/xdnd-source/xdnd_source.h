#pragma once
// The dragging side of XDND (version 5) as a file manager speaks it: a
// hidden window of its own owns the XdndSelection and offers local files
// as "text/uri-list"; Enter, Position, Leave and Drop go to a target window
// as client messages, and the target's Status and Finished are awaited.
// Test use only: one drag at a time, on a connection of its own.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using XdndDisplay = struct _XDisplay;

namespace pavoret::testbed {

class XdndSource {
public:
    // Opens its own connection to `display` (empty: $DISPLAY).
    explicit XdndSource(const std::string& display);
    ~XdndSource();
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    // The XDND version the window declares (its XdndAware property), 0 when none.
    int aware_version(unsigned long window);
    // The window that takes a drop at a point of the screen: the deepest
    // mapped window there carrying XdndAware (0 when none).
    unsigned long target_at(int root_x, int root_y);

    // Starts dragging `files` over `target` (XdndEnter).
    bool enter(unsigned long target, const std::vector<std::filesystem::path>& files);
    // Moves to a point of the screen (XdndPosition) and waits for the
    // target's XdndStatus: true when it would take the drop there.
    bool position(int root_x, int root_y, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The drag leaves the target without a drop (XdndLeave).
    void leave();
    // Drops (XdndDrop), serves the files while the target reads them and
    // waits for XdndFinished: true when the target reported the drop taken.
    bool drop(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Whether the target asked for the file list at least once.
    bool data_read() const { return served_ > 0; }
    // The last status seen: whether the target accepted, and what went wrong.
    const std::string& error() const { return error_; }

    // The "text/uri-list" of local files (RFC 2483: CRLF after each line,
    // reserved and non-ASCII bytes percent-encoded).
    static std::string uri_list(const std::vector<std::filesystem::path>& files);

private:
    unsigned long atom(const char* name);
    void send(const char* type, long l1, long l2, long l3, long l4);
    // Handles events until `done` holds or the time is up.
    template <class Done>
    bool pump(Done done, std::chrono::milliseconds limit);
    void handle(void* event);
    unsigned long server_time();

    XdndDisplay* dpy_ = nullptr;
    unsigned long window_ = 0, target_ = 0, time_ = 0;
    std::string uris_;
    int version_ = 5;
    int served_ = 0;
    bool status_seen_ = false, accepted_ = false, finished_ = false, finished_ok_ = false;
    std::string error_;
};

}  // namespace pavoret::testbed
