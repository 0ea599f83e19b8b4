// The engine's automatic interval: after the first round trips, and in the
// realtime mode once a window, the send interval follows the round-trip time,
// the median of the window's samples: the round trips of a stall (a sender's
// SCTP holding probes back after a loss) or of a page held up for a moment
// would otherwise drive it.
import { clamp } from '../numbers.js';
import { EnginePart } from './part.js';

const AUTO_INTERVAL_FACTOR = 0.5;
const AUTO_INTERVAL_MIN_MS = 15;
const AUTO_INTERVAL_MAX_MS = 500;
const INTERVAL_CHANGE_THRESHOLD = 0.2;

export class AutoInterval extends EnginePart {
  constructor(engine) {
    super(engine);
    this.lastIntervalAdjustmentTime = 0;
  }

  toIdle() {
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
  }

  setEnabled(enabled) {
    this.autoIntervalEnabled = enabled;
  }

  // The first round trips are in: the interval follows them once, then loss counts.
  afterBootstrap() {
    if (this.autoIntervalEnabled && !this.autoIntervalAdjusted) this.adjustPacketInterval();
    else this.engine.figures.enableLossTracking();
  }

  getOptimalInterval() {
    const rtt = this.engine.figures.medianRTT();
    if (rtt === null) return this.engine.sending.baseInterval;
    return clamp(Math.round(AUTO_INTERVAL_FACTOR * rtt), AUTO_INTERVAL_MIN_MS, AUTO_INTERVAL_MAX_MS);
  }

  intervalChange(optimal) {
    const { baseInterval } = this.engine.sending;
    return Math.abs(optimal - baseInterval) / baseInterval;
  }

  adjustPacketInterval() {
    if (!this.engine.testRunning) return;
    const optimal = this.getOptimalInterval();
    if (this.intervalChange(optimal) < INTERVAL_CHANGE_THRESHOLD) {
      this.engine.figures.enableLossTracking();
      return;
    }
    this.autoIntervalAdjusted = true;
    this.lastIntervalAdjustmentTime = Date.now();
    this.switchInterval(optimal);
    this.engine.figures.enableLossTracking();
  }

  switchInterval(interval) {
    const { sending } = this.engine;
    const oldInterval = sending.baseInterval;
    sending.stopSendTimer();
    this.engine.emit('interval:adjusted', { oldInterval, newInterval: interval, rtt: this.engine.figures.medianRTT() });
    sending.restartSendingWithInterval(interval);
  }

  // In the realtime mode the interval is looked at again once a window.
  recheckIfDue(now) {
    if (this.autoIntervalEnabled && this.engine.figures.smoothedRTT !== null &&
        now - this.lastIntervalAdjustmentTime >= this.engine.realtimeWindowMs) {
      this.recheckAndAdjustInterval();
    }
  }

  recheckAndAdjustInterval() {
    const { engine } = this;
    if (!engine.testRunning || !this.autoIntervalEnabled || !engine.isRealtime()) return;
    const now = Date.now();
    const optimal = this.getOptimalInterval();
    if (this.intervalChange(optimal) < INTERVAL_CHANGE_THRESHOLD) {
      this.lastIntervalAdjustmentTime = now;
      return;
    }
    // The window goes on over the change: it counts probes by time, whatever their interval.
    this.switchInterval(optimal);
    this.lastIntervalAdjustmentTime = now;
  }
}
