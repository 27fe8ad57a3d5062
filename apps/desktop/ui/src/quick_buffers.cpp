#include <cstdlib>

#include "quillet-ui/main_window.h"

namespace quillet::ui {

void prepare_quick_buffers() {
    // Qt Quick reads both for its windows' format and for how its renderer sorts.
    ::setenv("QSG_NO_DEPTH_BUFFER", "1", 0);
    ::setenv("QSG_NO_STENCIL_BUFFER", "1", 0);
}

}  // namespace quillet::ui
