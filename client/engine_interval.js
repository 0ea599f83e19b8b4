// The engine's automatic interval: after the first round trips, and in the
// realtime mode once a window, the send interval follows the round-trip time,
// the median of the window's samples: the round trips of a stall (a sender's
// SCTP holding probes back after a loss) or of a page held up for a moment
// would otherwise drive it. Its methods run as the engine's own (see engine.js).
import { clamp } from './numbers.js';

const AUTO_INTERVAL_FACTOR = 0.5;
const AUTO_INTERVAL_MIN_MS = 15;
const AUTO_INTERVAL_MAX_MS = 500;
const INTERVAL_CHANGE_THRESHOLD = 0.2;

export class AutoInterval {
  getOptimalInterval() {
    const rtt = this.recentRTTs.median();
    if (rtt === null) return this.baseInterval;
    return clamp(Math.round(AUTO_INTERVAL_FACTOR * rtt), AUTO_INTERVAL_MIN_MS, AUTO_INTERVAL_MAX_MS);
  }

  intervalChange(optimal) {
    return Math.abs(optimal - this.baseInterval) / this.baseInterval;
  }

  adjustPacketInterval() {
    if (!this.testRunning) return;
    const optimal = this.getOptimalInterval();
    if (this.intervalChange(optimal) < INTERVAL_CHANGE_THRESHOLD) {
      this.enableLossTracking();
      return;
    }
    this.autoIntervalAdjusted = true;
    this.lastIntervalAdjustmentTime = Date.now();
    this.switchInterval(optimal);
    this.enableLossTracking();
  }

  switchInterval(interval) {
    const oldInterval = this.baseInterval;
    this.stopSendTimer();
    this.emit('interval:adjusted', { oldInterval, newInterval: interval, rtt: this.recentRTTs.median() });
    this.restartSendingWithInterval(interval);
  }

  recheckAndAdjustInterval() {
    if (!this.testRunning || !this.autoIntervalEnabled || !this.isRealtime()) return;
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
