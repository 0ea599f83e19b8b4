/*
 * Passes control straight to program_entry; main returns 0 if that ever returns.
 */
#include "app/src/lib/start_up.hpp"

int main() { tessaly::desktop::program_entry(); }
