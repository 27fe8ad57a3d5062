// Quillet: mirror and control an Android phone or an iPhone/iPad.
#include <cstdio>

#include "version.h"

int main() {
    std::printf("%s %s\n", quillet::product_name.data(), quillet::product_version().data());
    return 0;
}
