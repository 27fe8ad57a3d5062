// Quillet: mirror and control an Android phone or an iPhone/iPad.
#include <cstdio>

int main() {
    std::puts("Quillet 2.5.17");
    return 0;
}
