// The benches' count of shown frames on a real X server: a picture put
// whole or in strips is one frame, fills of the bars beside it are none.
#include <gtest/gtest.h>

#include <X11/Xutil.h>

#include <pavoret-testing/x_display.h>

#include <vector>

#include "players.h"

namespace {

// A window of a picture with bars left and right, drawn by XPutImage and
// XFillRectangle as a player or the program would.
TEST(ShownFrames, CountsPicturesNotStripsOrBars) {
    pavoret::testing::PrivateDisplay display("640x480x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    Display* dpy = XOpenDisplay(display.name().c_str());
    ASSERT_NE(dpy, nullptr);
    const int screen = DefaultScreen(dpy);
    constexpr int kW = 400, kH = 200, kPictureW = 300, kLeft = 50;
    const Window window = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, kW, kH, 0, 0, 0);
    XSelectInput(dpy, window, ExposureMask);
    XMapWindow(dpy, window);
    XEvent exposed;
    XWindowEvent(dpy, window, ExposureMask, &exposed);  // its background is painted
    const GC gc = XCreateGC(dpy, window, 0, nullptr);
    std::vector<char> pixels(static_cast<std::size_t>(kPictureW) * kH * 4, 0x40);
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, pixels.data(), kPictureW, kH, 32, 0);
    ASSERT_NE(image, nullptr);

    pavoret::bench::ShownFrames shown(display.name(), kW / 2, kH / 2, kPictureW, kH);
    const auto put = [&](int top, int rows) { XPutImage(dpy, window, gc, image, 0, top, kLeft, top, kPictureW, rows); };
    // The first report of a new damage object is the whole window; the
    // benches take it before they sample.
    put(0, kH);
    XSync(dpy, False);
    shown.take();
    put(0, kH);                                           // whole
    for (int top = 0; top < kH; top += 20) put(top, 20);  // in ten strips
    // Both bars: Xlib sends them as one request, whose damage is the box
    // around them, the whole window.
    XFillRectangle(dpy, window, gc, 0, 0, kLeft, kH);
    XFillRectangle(dpy, window, gc, kLeft + kPictureW, 0, kW - kLeft - kPictureW, kH);
    XFlush(dpy);
    XFillRectangle(dpy, window, gc, 0, 0, kLeft, kH);  // one bar alone
    put(0, kH / 2);                                    // half of the next picture
    XSync(dpy, False);
    const auto [pictures, beside] = shown.take_all();
    EXPECT_EQ(pictures, 2);
    EXPECT_EQ(beside, 2);
    put(kH / 2, kH / 2);  // the rest of it
    XSync(dpy, False);
    EXPECT_EQ(shown.take(), 1);

    image->data = nullptr;  // the vector's
    XDestroyImage(image);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
}

}  // namespace
