// Quillet: mirror and control an Android phone or an iPhone/iPad.
#include "version.h"

int main() { return 0; }
