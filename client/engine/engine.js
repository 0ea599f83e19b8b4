// The test engine: connects to the server over an unordered, never-resending
// data channel, sends numbered probes and counts what comes back. It knows
// nothing of the DOM; the page's optional SERVER_CONFIG and STUN_CONFIG globals
// and its address say where the server is.
//
// TestEngine runs a test from start to end: it holds the test's settings, its
// timers and the record of figures it emits, and builds one part for each of
// its jobs: the connection, the send schedule, the answers, the figures and
// the automatic interval. Each part keeps its own fields and reads the others'
// through the parts; the getters below give the page the names it reads.
import { AnswerBook } from './answers.js';
import { EngineConnection, getServerUrl } from './connection.js';
import { Figures, STATS_TICK_MS } from './figures.js';
import { AutoInterval } from './interval.js';
import { SendSchedule } from './sending.js';
import { sleep } from './sleep.js';
import { freshTestMode, testModeOf } from '../test_mode.js';
import { freshStats } from '../test_stats.js';

export { getServerUrl };

const CONNECTION_TIMEOUT_MS = 30000;
const CONNECT_PAUSE_MS = 100;
const FIRST_GATHERING_WAIT_MS = 2000;

export class TestEngine {
  constructor() {
    this.eventListeners = {};
    this.isCleanedUp = false;
    this.connection = new EngineConnection(this);
    this.sending = new SendSchedule(this);
    this.answers = new AnswerBook(this);
    this.figures = new Figures(this);
    this.autoInterval = new AutoInterval(this);
    this.toIdle();
    this.resetMeasurement();
  }

  get parts() {
    return [this.connection, this.sending, this.answers, this.figures, this.autoInterval];
  }

  // The names the page and its tests read.
  get pc() { return this.connection.pc; }
  get dataChannel() { return this.connection.dataChannel; }
  get pcId() { return this.connection.pcId; }
  get baseInterval() { return this.sending.baseInterval; }
  get sendQueue() { return this.sending.sendQueue; }
  get packets() { return this.answers.packets; }
  get serverRxCount() { return this.answers.serverRxCount; }
  get displayRTT() { return this.figures.displayRTT; }
  get displayJitter() { return this.figures.displayJitter; }
  get smoothedRTT() { return this.figures.smoothedRTT; }
  get lastRTT() { return this.figures.lastRTT; }
  get baselineStats() { return this.figures.baselineStats; }
  get statsHistory() { return this.figures.statsHistory; }
  get BOOTSTRAP_TIMEOUT() { return this.figures.BOOTSTRAP_TIMEOUT; }
  get realtimeWindowMs() { return this.mode.realtimeWindowMs; }

  getAdaptiveTimeout() {
    return this.figures.getAdaptiveTimeout();
  }

  updateRTT(sample, lateness) {
    this.figures.updateRTT(sample, lateness);
  }

  stopSendTimer() {
    this.sending.stopSendTimer();
  }

  on(event, callback) {
    (this.eventListeners[event] ??= []).push(callback);
  }

  emit(event, data) {
    for (const callback of this.eventListeners[event] ?? []) callback(data);
  }

  metricsPayload() {
    return { ...this.stats, rtt: this.displayRTT || 0, interval: this.baseInterval || 0, jitter: this.displayJitter || 0 };
  }

  isCountedTest() {
    return this.testConfig !== null && Number.isFinite(this.testConfig.count);
  }

  isRealtime() {
    return this.mode.calculationMode === 'realtime';
  }

  testDurationSeconds() {
    const { count, interval, duration } = this.testConfig;
    if (duration !== null && duration !== undefined) return duration;
    if (!Number.isFinite(count)) return Infinity;
    return (count * interval) / 1000;
  }

  isRealtimeUnlimited() {
    return this.isRealtime() && this.testConfig !== null && !Number.isFinite(this.testDurationSeconds());
  }

  isActive() {
    return this.testRunning && !this.isCleanedUp;
  }

  // A one-shot timer that clean-up cancels.
  armTimeout(callback, ms) {
    const id = setTimeout(() => {
      this.activeTimeouts.delete(id);
      callback();
    }, ms);
    this.activeTimeouts.add(id);
    return id;
  }

  // The engine between tests: what it holds before the first and after each clean-up.
  toIdle() {
    this.testRunning = false;
    this.lossCheckInterval = null;
    this.connectionTimeoutId = null;
    this.activeTimeouts = new Set();
    this.mode = freshTestMode();
    this.testConfig = null;
    for (const part of this.parts) part.toIdle?.();
  }

  resetMeasurement() {
    this.stats = freshStats();
    for (const part of this.parts) part.resetMeasurement?.();
  }

  async startTest(
    count,
    interval,
    direction = 'both',
    duration = null,
    packetSize = 100,
    autoInterval = false,
    calculationMode = 'cumulative',
    realtimeWindow = 10,
  ) {
    if (this.testRunning) return;
    this.cleanup();
    this.isCleanedUp = false;
    this.testRunning = true;
    this.mode = testModeOf({ direction, calculationMode, realtimeWindow });
    this.testConfig = { count, interval, direction, duration, packetSize, calculationMode, realtimeWindow };
    this.sending.prepare(interval, packetSize);
    this.autoInterval.setEnabled(Boolean(autoInterval));
    this.resetMeasurement();

    this.emit('test:started', { count, interval, direction, duration, packetSize, calculationMode, realtimeWindow });
    this.emit('metrics:update', { ...this.stats, rtt: 0, interval: this.baseInterval });

    await sleep(CONNECT_PAUSE_MS);
    if (!this.isActive()) return;

    try {
      this.connectionTimeoutId = setTimeout(() => {
        this.connectionTimeoutId = null;
        if (this.isActive()) this.failTest('Connection timeout - please check your network and firewall settings');
      }, CONNECTION_TIMEOUT_MS);
      this.connection.setupPeerConnection();
      this.connection.setupDataChannel();
      this.sending.restartSendingWithInterval(interval);
      await this.connection.negotiate(FIRST_GATHERING_WAIT_MS, true);
    } catch (error) {
      // A start cut short by clean-up has already been reported.
      if (this.isActive()) this.failTest(`Failed to start: ${error.message}`);
    }
  }

  // The peer connection is up: the connection timeout has done its job.
  onConnected() {
    clearTimeout(this.connectionTimeoutId);
    this.connectionTimeoutId = null;
  }

  failTest(message) {
    this.testRunning = false;
    this.emit('test:error', { message });
    this.cleanup();
  }

  onChannelOpen() {
    clearInterval(this.lossCheckInterval);
    this.lossCheckInterval = setInterval(() => {
      if (!this.testRunning) {
        clearInterval(this.lossCheckInterval);
        this.lossCheckInterval = null;
        return;
      }
      this.figures.calculateLossStats();
      this.figures.calculatePPS();
      this.figures.calculateOutOfOrderStats();
      this.emit('metrics:update', this.metricsPayload());
    }, STATS_TICK_MS);

    const durationSeconds = this.testDurationSeconds();
    if (Number.isFinite(durationSeconds)) {
      // A sender that fell behind stops here; what it sent gets the usual grace.
      this.armTimeout(() => {
        if (this.isActive() && !this.sending.sendingComplete) this.sending.finishSending();
      }, durationSeconds * 1000 + this.BOOTSTRAP_TIMEOUT);
    }
  }

  completeTest() {
    if (!this.isActive()) return;
    this.testRunning = false;
    this.figures.calculateFinalLoss();
    // A counted test that the fallback ended early says how far it got.
    if (this.isCountedTest()) {
      const { count, interval } = this.testConfig;
      this.stats.shortfall = this.sending.sendProgress.shortfall(this.stats.sent, count, interval, this.baseInterval);
    }
    // Nothing flows once the test is over; the last rates would read as if it still ran.
    this.stats.sentPPS = 0;
    this.stats.receivedPPS = 0;
    this.emit('metrics:update', this.metricsPayload());
    this.emit('test:completed', this.stats);
    this.cleanup();
  }

  cleanup() {
    // A test stopped from outside keeps figures that count everything it sent.
    if (this.testRunning) {
      this.testRunning = false;
      this.figures.calculateFinalLoss();
    }
    clearTimeout(this.connection.reconnectTimer);
    this.sending.stopSendTimer();
    clearInterval(this.lossCheckInterval);
    clearTimeout(this.connectionTimeoutId);
    for (const id of this.activeTimeouts) clearTimeout(id);
    this.connection.closeConnection();
    this.toIdle();
    this.isCleanedUp = true;
  }
}
