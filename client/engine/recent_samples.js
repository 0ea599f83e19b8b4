// The samples of the last `spanMs` milliseconds, and their median: a figure
// that a stretch of outliers shorter than half the span does not move.

import { median } from '../numbers.js';

// Old samples are dropped in batches, so that adding stays cheap at high rates.
const DROP_BATCH = 64;

export class RecentSamples {
  constructor(spanMs) {
    this.spanMs = spanMs;
    this.times = [];
    this.values = [];
    this.head = 0;
  }

  add(at, value) {
    this.times.push(at);
    this.values.push(value);
    const cutoff = at - this.spanMs;
    while (this.head < this.times.length && this.times[this.head] < cutoff) this.head += 1;
    if (this.head >= DROP_BATCH || this.head * 2 >= this.times.length) {
      this.times.splice(0, this.head);
      this.values.splice(0, this.head);
      this.head = 0;
    }
  }

  // Null while there is no sample.
  median() {
    return median(this.values.slice(this.head));
  }
}
