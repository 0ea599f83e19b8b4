// The engine's send schedule: the send timer, the pause and queue while the
// channel's buffer is full, the probes' padding and the end of sending.
import { STATS_TICK_MS } from './figures.js';
import { SendProgress } from './send_progress.js';
import { EnginePart } from './part.js';

const MAX_QUEUE_SIZE = 1000;
const PADDING_BASE_BYTES = 30;
// After the last probe of a counted test the figures wait for the channel to
// drain and the answers to stop, at most this long beyond the grace period.
const SETTLE_LIMIT_MS = 10000;
// Browsers run a repeating timer no faster than this.
const MIN_TIMER_MS = 4;

export class SendSchedule extends EnginePart {
  constructor(engine) {
    super(engine);
    this.BUFFER_THRESHOLD = 16 * 1024 * 1024;
    this.BUFFER_LOW_WATERMARK = 8 * 1024 * 1024;
    this.GRACE_PERIOD_MS = 3000;
  }

  toIdle() {
    this.sendInterval = null;
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.baseInterval = null;
    this.packetPadding = null;
  }

  resetMeasurement() {
    this.sendingComplete = false;
    this.sendingCompleteTime = null;
    this.lastBusyAt = 0;
    this.lastTickAt = null;
    this.sendLateness = 0;
    this.sendProgress = new SendProgress();
  }

  // A test's interval and probe size, before it starts.
  prepare(interval, packetSize) {
    this.baseInterval = interval;
    const paddingLength = packetSize - PADDING_BASE_BYTES;
    this.packetPadding = paddingLength > 0 ? 'x'.repeat(paddingLength) : null;
  }

  restartSendingWithInterval(interval) {
    if (!this.engine.testRunning || !this.engine.connection.dataChannel) return;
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
    if (!this.engine.testRunning || this.sendingComplete) {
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
    const channel = this.engine.connection.dataChannel;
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
    const { engine } = this;
    const channel = engine.connection.dataChannel;
    if (!channel || channel.readyState !== 'open') return;
    const seq = engine.stats.sent;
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
    engine.stats.sent += 1;
    engine.answers.noteSent(seq, timestamp, sentAt);
    this.sendProgress.noteSend(timestamp, this.baseInterval);

    if (engine.isCountedTest() && engine.stats.sent === engine.testConfig.count) {
      this.finishSending();
      engine.emit('test:sending-complete', { count: engine.testConfig.count });
    }
    engine.emit('metrics:update', engine.metricsPayload());
  }

  // No probe follows; the answers still on their way get the grace period.
  finishSending() {
    this.sendingComplete = true;
    this.sendingCompleteTime = Date.now();
    this.lastBusyAt = this.sendingCompleteTime;
    this.stopSendTimer();
    this.sendQueue = [];
    this.engine.armTimeout(() => this.completeOnceSettled(), this.GRACE_PERIOD_MS);
  }

  // Probes the browser still holds, or answers still coming in, are not yet
  // lost: a stalled link or a busy browser delivers them late. The test ends
  // once the channel has drained and no answer came for an answer timeout.
  completeOnceSettled() {
    const { engine } = this;
    if (!engine.isActive()) return;
    const now = Date.now();
    if (engine.connection.dataChannel?.bufferedAmount > 0) this.lastBusyAt = now;
    const quietSince = Math.max(this.lastBusyAt, engine.answers.lastAnswerAt);
    const settled = now - quietSince >= engine.figures.getAdaptiveTimeout();
    if (settled || now - this.sendingCompleteTime >= this.GRACE_PERIOD_MS + SETTLE_LIMIT_MS) {
      engine.completeTest();
      return;
    }
    engine.armTimeout(() => this.completeOnceSettled(), STATS_TICK_MS);
  }
}
