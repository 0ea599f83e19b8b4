// Loaded into a sanitizer-built server run by the leak check's test: one
// block that nothing points to once the run has started, which the check at
// the run's exit must find.
#include <stdlib.h>

void* volatile tessaly_planted_block;

__attribute__((constructor)) static void plant_leak(void) {
  tessaly_planted_block = malloc(4321);
  tessaly_planted_block = NULL;
}
