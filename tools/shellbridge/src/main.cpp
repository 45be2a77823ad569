/*
 * Hands control to run() and returns its result as exit status.
 */
#include "startup.hpp"

int main() {
    return shellbridge::run();
}
