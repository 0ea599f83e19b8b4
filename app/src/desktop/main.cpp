/*
 * Passes control straight to program_entry; main returns 0 if that ever returns.
 */
#include "desktop/start_up.hpp"

int main() { tessaly::desktop::program_entry(); }
