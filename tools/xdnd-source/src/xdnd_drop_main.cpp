// Drops files on whatever window takes drops at a point of the screen:
//   xdnd-drop X Y FILE...
// Exit 0 when the window reported the drop taken, 1 when it refused, 2 on
// a usage or display error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "xdnd-source/xdnd_source.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s X Y FILE...\n", argv[0]);
        return 2;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    std::vector<std::filesystem::path> files(argv + 3, argv + argc);
    pavoret::testbed::XdndSource source("");
    if (!source.ok()) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    const unsigned long target = source.target_at(x, y);
    if (!target || !source.enter(target, files)) {
        std::fprintf(stderr, "no window takes drops at %d,%d\n", x, y);
        return 2;
    }
    if (!source.position(x, y)) {
        source.leave();
        std::fprintf(stderr, "refused: %s\n", source.error().c_str());
        return 1;
    }
    const bool taken = source.drop();
    if (!taken) std::fprintf(stderr, "not taken: %s\n", source.error().c_str());
    return taken ? 0 : 1;
}
