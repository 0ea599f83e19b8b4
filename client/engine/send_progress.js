// How the sending kept to its interval: when each probe went, the stops in
// between and whether the channel's buffer held sending back, so that a
// counted test that ends short of its count can say why.

// A gap this much longer than the interval is a stop of the page (a frozen
// tab, a suspended device), not a slow one.
const PAUSE_MS = 1000;
// A sender this close to its rate kept it, timer rounding aside.
const KEPT_RATE_SHARE = 0.95;

export class SendProgress {
  constructor() {
    this.firstAt = null;
    this.lastAt = null;
    this.pausedMs = 0;
    this.missedToPauses = 0;
    this.bufferFull = false;
  }

  noteSend(now, interval) {
    if (this.lastAt !== null) {
      const gap = now - this.lastAt;
      if (gap > interval + PAUSE_MS) {
        this.pausedMs += gap - interval;
        this.missedToPauses += (gap - interval) / interval;
      }
    }
    this.firstAt ??= now;
    this.lastAt = now;
  }

  noteBufferFull() {
    this.bufferFull = true;
  }

  // Why `sent` probes went out of the `announced`, with the interval asked
  // for and the one in force at the end: the reason that explains most of
  // the probes missing.
  shortfall(sent, announced, askedInterval, finalInterval) {
    if (sent >= announced) return null;
    const missing = announced - sent;
    const result = { sent, announced };
    if (this.missedToPauses >= missing / 2) return { ...result, reason: 'paused', pausedSeconds: this.pausedMs / 1000 };
    if (finalInterval > askedInterval) return { ...result, reason: 'interval', interval: finalInterval };
    if (this.bufferFull) return { ...result, reason: 'buffer' };
    const sendingMs = this.lastAt - this.firstAt - this.pausedMs;
    const perSecond = sent > 1 && sendingMs > 0 ? Math.round(((sent - 1) * 1000) / sendingMs) : 0;
    const askedPerSecond = Math.round(1000 / askedInterval);
    // Kept to its interval, the test ran out of time: its count needed longer than its duration.
    if (perSecond >= KEPT_RATE_SHARE * askedPerSecond) return { ...result, reason: 'time' };
    return { ...result, reason: 'rate', perSecond, askedPerSecond };
  }
}
