// The engine's send schedule: the send timer, the pause and queue while the
// channel's buffer is full, and the end of sending. Its methods run as the
// engine's own (see engine.js).
import { STATS_TICK_MS } from './engine_figures.js';

const MAX_QUEUE_SIZE = 1000;
// After the last probe of a counted test the figures wait for the channel to
// drain and the answers to stop, at most this long beyond the grace period.
const SETTLE_LIMIT_MS = 10000;
// Browsers run a repeating timer no faster than this.
const MIN_TIMER_MS = 4;

export class SendSchedule {
  restartSendingWithInterval(interval) {
    if (!this.testRunning || !this.dataChannel) return;
    this.stopSendTimer();
    this.baseInterval = interval;
    this.lastTickAt = null;
    this.sendInterval = setInterval(() => this.onSendTick(), interval);
  }

  stopSendTimer() {
    clearInterval(this.sendInterval);
    this.sendInterval = null;
  }

  onSendTick() {
    if (!this.testRunning || this.sendingComplete) {
      this.stopSendTimer();
      return;
    }
    // How much later than its interval this tick came: the page's own delay
    // at this moment, which the answers it handles now carry as well.
    const now = performance.now();
    if (this.lastTickAt !== null) this.sendLateness = Math.max(0, now - this.lastTickAt - Math.max(this.baseInterval, MIN_TIMER_MS));
    this.lastTickAt = now;
    this.sendPacket();
  }

  sendPacket() {
    this.checkBackpressure();
    // A drain on resuming may just have sent the last probe of a counted test.
    if (this.sendingComplete) return;
    if (this.isSendingPaused) {
      this.sendQueue.push(() => this.sendPacketDirect());
      if (this.sendQueue.length > MAX_QUEUE_SIZE) this.sendQueue.shift();
      return;
    }
    this.sendPacketDirect();
  }

  checkBackpressure() {
    const channel = this.dataChannel;
    if (!channel) return;
    if (!this.isSendingPaused) {
      if (channel.bufferedAmount >= this.BUFFER_THRESHOLD) {
        this.isSendingPaused = true;
        this.sendProgress.noteBufferFull();
      }
    } else if (channel.bufferedAmount < this.BUFFER_LOW_WATERMARK) {
      this.isSendingPaused = false;
      this.processSendQueue();
    }
  }

  processSendQueue() {
    while (this.sendQueue.length > 0 && !this.isSendingPaused && !this.sendingComplete) {
      this.sendQueue.shift()();
      this.checkBackpressure();
    }
  }

  sendPacketDirect() {
    const channel = this.dataChannel;
    if (!channel || channel.readyState !== 'open') return;
    const seq = this.stats.sent;
    const timestamp = Date.now();
    const probe = { seq, timestamp };
    if (this.packetPadding) probe.data = this.packetPadding;
    const text = JSON.stringify(probe);
    // The round trip starts at the send itself, on the page's finest clock.
    const sentAt = performance.now();
    try {
      channel.send(text);
    } catch {
      return;
    }
    this.stats.sent += 1;
    this.packets[seq] = { sent: timestamp, sentAt, received: false };
    this.sendProgress.noteSend(timestamp, this.baseInterval);

    if (this.isCountedTest() && this.stats.sent === this.testConfig.count) {
      this.finishSending();
      this.emit('test:sending-complete', { count: this.testConfig.count });
    }
    this.emit('metrics:update', this.metricsPayload());
  }

  // No probe follows; the answers still on their way get the grace period.
  finishSending() {
    this.sendingComplete = true;
    this.sendingCompleteTime = Date.now();
    this.lastBusyAt = this.sendingCompleteTime;
    this.stopSendTimer();
    this.sendQueue = [];
    this.armTimeout(() => this.completeOnceSettled(), this.GRACE_PERIOD_MS);
  }

  // Probes the browser still holds, or answers still coming in, are not yet
  // lost: a stalled link or a busy browser delivers them late. The test ends
  // once the channel has drained and no answer came for an answer timeout.
  completeOnceSettled() {
    if (!this.isActive()) return;
    const now = Date.now();
    if (this.dataChannel?.bufferedAmount > 0) this.lastBusyAt = now;
    const quietSince = Math.max(this.lastBusyAt, this.lastAnswerAt);
    const settled = now - quietSince >= this.getAdaptiveTimeout();
    if (settled || now - this.sendingCompleteTime >= this.GRACE_PERIOD_MS + SETTLE_LIMIT_MS) {
      this.completeTest();
      return;
    }
    this.armTimeout(() => this.completeOnceSettled(), STATS_TICK_MS);
  }
}
