// A deterministic clock for the engine: replaces the global timers and
// Date.now, and runs each due timer with the clock set to its own due time.
export class FakeClock {
  constructor(start = 1_000_000) {
    this.now = start;
    this.timers = new Map();
    this.nextId = 1;
    this.saved = null;
  }

  install() {
    this.saved = {
      setTimeout: globalThis.setTimeout,
      clearTimeout: globalThis.clearTimeout,
      setInterval: globalThis.setInterval,
      clearInterval: globalThis.clearInterval,
      dateNow: Date.now,
      performanceNow: performance.now,
    };
    globalThis.setTimeout = (fn, ms = 0) => this.add(fn, ms, false);
    globalThis.setInterval = (fn, ms = 0) => this.add(fn, ms, true);
    globalThis.clearTimeout = (id) => this.timers.delete(id);
    globalThis.clearInterval = (id) => this.timers.delete(id);
    Date.now = () => Math.floor(this.now);
    performance.now = () => this.now;
    return this;
  }

  uninstall() {
    Object.assign(globalThis, {
      setTimeout: this.saved.setTimeout,
      clearTimeout: this.saved.clearTimeout,
      setInterval: this.saved.setInterval,
      clearInterval: this.saved.clearInterval,
    });
    Date.now = this.saved.dateNow;
    performance.now = this.saved.performanceNow;
  }

  add(fn, ms, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    // Browsers run a zero-delay interval no faster than 1 ms.
    const period = repeat ? Math.max(1, delay) : delay;
    this.timers.set(id, { fn, due: this.now + delay, period, repeat, order: id });
    return id;
  }

  // The page stops for `ms` (a frozen tab, a suspended device): no timer runs
  // meanwhile, and each one due runs once when the page goes on, as browsers
  // do, not once for every period it missed.
  freeze(ms) {
    this.now += ms;
    for (const timer of this.timers.values()) timer.due = Math.max(timer.due, this.now);
  }

  pendingCount() {
    return this.timers.size;
  }

  // Runs every timer due up to now + ms, in due order, letting promise
  // continuations run after each one.
  async advance(ms) {
    const target = this.now + ms;
    for (;;) {
      await flushMicrotasks();
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.due <= target && (next === null || timer.due < next.due || (timer.due === next.due && timer.order < next.order))) {
          nextId = id;
          next = timer;
        }
      }
      if (next === null) break;
      this.now = Math.max(this.now, next.due);
      if (next.repeat) next.due += next.period;
      else this.timers.delete(nextId);
      next.fn();
    }
    this.now = target;
    await flushMicrotasks();
  }
}

export const flushMicrotasks = () => new Promise((resolve) => setImmediate(resolve));
