// Prints data_dir("/base") and local_data_dir() for the portable-mode test.
#include <cstdio>

#include "pavoret-core/folders.h"

int main() {
    std::printf("%s\n", pavoret::core::data_dir("/base").c_str());
    auto local = pavoret::core::local_data_dir();
    std::printf("%s\n", local ? local->c_str() : "<absent>");
}
