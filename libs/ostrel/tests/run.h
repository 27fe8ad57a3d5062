#pragma once
// Runs one coroutine to its end on a private io_context.
#include <pavoret-testing/run_task.h>

namespace ostrel::testing {
using pavoret::testing::run;
}  // namespace ostrel::testing
