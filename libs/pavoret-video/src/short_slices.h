#pragma once
// The threads between a decoded picture and the screen (the presenter and
// the scale's helpers) work a millisecond or two a picture and then sleep.
// On a busy machine each wake-up waited for a running thread's time slice
// (up to about 5 ms each, three in a row). Linux's EEVDF scheduler (6.12
// and later) lets any thread ask for a short slice, which it runs sooner
// after a wake-up; no privilege is needed and the thread's share stays.
namespace pavoret::video {

// Asks for short slices for the calling thread; false where the kernel
// has no such request (older kernels), which changes nothing else.
bool request_short_slices();

}  // namespace pavoret::video
