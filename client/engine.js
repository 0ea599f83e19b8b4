// The test engine: connects to the server over an unordered, never-resending
// data channel, sends numbered probes and counts what comes back. It knows
// nothing of the DOM; the page's optional SERVER_CONFIG and STUN_CONFIG globals
// and its address say where the server is.
//
// TestEngine runs a test from start to end and owns its state, under the
// names the page reads; each of its jobs is a module of its own whose methods
// run as the engine's: the connection, the send schedule, the answers, the
// figures and the automatic interval.
import { AnswerBook } from './engine_answers.js';
import { EngineConnection, getServerUrl } from './engine_connection.js';
import { Figures, STATS_TICK_MS } from './engine_figures.js';
import { AutoInterval } from './engine_interval.js';
import { SendSchedule } from './engine_sending.js';
import { RecentSamples } from './recent_samples.js';
import { SendProgress } from './send_progress.js';
import { SettledProbes } from './settled_probes.js';
import { sleep } from './page_helpers.js';
import { freshTestMode, testModeOf } from './test_mode.js';
import { freshBaseline, freshConnectionStart, freshStats } from './test_stats.js';

export { getServerUrl };

const CONNECTION_TIMEOUT_MS = 30000;
const PADDING_BASE_BYTES = 30;
const CONNECT_PAUSE_MS = 100;
const FIRST_GATHERING_WAIT_MS = 2000;

// The engine between tests: what it holds before the first and after each clean-up.
const idleState = () => ({
  testRunning: false,
  isCleanedUp: false,
  pc: null,
  dataChannel: null,
  sendInterval: null,
  lossCheckInterval: null,
  connectionTimeoutId: null,
  reconnectTimer: null,
  activeTimeouts: new Set(),
  wasDisconnected: false,
  reconnectAttempt: 0,
  sendQueue: [],
  isSendingPaused: false,
  autoIntervalEnabled: false,
  baseInterval: null,
  autoIntervalAdjusted: false,
  ...freshTestMode(),
  statsHistory: [],
  testConfig: null,
  packetPadding: null,
});

export class TestEngine {
  constructor() {
    this.maxReconnectAttempts = 10;
    this.BUFFER_THRESHOLD = 16 * 1024 * 1024;
    this.BUFFER_LOW_WATERMARK = 8 * 1024 * 1024;
    this.GRACE_PERIOD_MS = 3000;
    this.ppsWindow = 1000;
    this.SMA_WINDOW_SIZE = 5;
    this.BOOTSTRAP_PACKETS = 10;
    this.BOOTSTRAP_TIMEOUT = 5000;
    this.MIN_TIMEOUT = 1000;

    this.eventListeners = {};
    this.pcId = null;
    this.outOfOrderHistory = [];
    this.lastIntervalAdjustmentTime = 0;
    this.baselineStats = freshBaseline();
    Object.assign(this, idleState());
    this.resetMeasurement();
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
    return this.calculationMode === 'realtime';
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
    Object.assign(this, testModeOf({ direction, calculationMode, realtimeWindow }));
    this.testConfig = { count, interval, direction, duration, packetSize, calculationMode, realtimeWindow };
    this.baseInterval = interval;
    this.autoIntervalEnabled = Boolean(autoInterval);
    const paddingLength = packetSize - PADDING_BASE_BYTES;
    this.packetPadding = paddingLength > 0 ? 'x'.repeat(paddingLength) : null;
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
      this.setupPeerConnection();
      this.setupDataChannel();
      this.restartSendingWithInterval(interval);
      await this.negotiate(FIRST_GATHERING_WAIT_MS, true);
    } catch (error) {
      // A start cut short by clean-up has already been reported.
      if (this.isActive()) this.failTest(`Failed to start: ${error.message}`);
    }
  }

  resetMeasurement() {
    this.sendingComplete = false;
    this.sendingCompleteTime = null;
    this.lastBusyAt = 0;
    this.lastAnswerAt = 0;
    this.packets = {};
    this.stats = freshStats();
    this.serverRxCount = 0;
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = 0;
    this.lastReceivedCount = 0;
    this.ppsHistory = { sent: [], received: [] };
    this.lastReceivedSeq = -1;
    this.smoothedRTT = null;
    this.rttVariance = 0;
    this.rttSampleCount = 0;
    this.lastRTT = null;
    this.shownRTT = null;
    this.latenessHistory = [];
    this.lastTickAt = null;
    this.sendLateness = 0;
    this.rttHistory = [];
    this.recentRTTs = new RecentSamples(this.realtimeWindowMs);
    this.jitterHistory = [];
    this.displayRTT = 0;
    this.displayJitter = 0;
    this.lossTrackingReady = false;
    this.settledProbes = new SettledProbes(0, 0);
    this.connectionStart = freshConnectionStart();
    this.sendProgress = new SendProgress();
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
      this.calculateLossStats();
      this.calculatePPS();
      this.calculateOutOfOrderStats();
      this.emit('metrics:update', this.metricsPayload());
    }, STATS_TICK_MS);

    const durationSeconds = this.testDurationSeconds();
    if (Number.isFinite(durationSeconds)) {
      // A sender that fell behind stops here; what it sent gets the usual grace.
      this.armTimeout(() => {
        if (this.isActive() && !this.sendingComplete) this.finishSending();
      }, durationSeconds * 1000 + this.BOOTSTRAP_TIMEOUT);
    }
  }

  completeTest() {
    if (!this.isActive()) return;
    this.testRunning = false;
    this.calculateFinalLoss();
    // A counted test that the fallback ended early says how far it got.
    if (this.isCountedTest()) {
      const { count, interval } = this.testConfig;
      this.stats.shortfall = this.sendProgress.shortfall(this.stats.sent, count, interval, this.baseInterval);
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
      this.calculateFinalLoss();
    }
    clearTimeout(this.reconnectTimer);
    this.stopSendTimer();
    clearInterval(this.lossCheckInterval);
    clearTimeout(this.connectionTimeoutId);
    for (const id of this.activeTimeouts) clearTimeout(id);
    this.closeConnection();
    Object.assign(this, idleState(), { isCleanedUp: true });
  }
}

// The jobs' methods become the engine's own.
for (const job of [EngineConnection, SendSchedule, AnswerBook, Figures, AutoInterval]) {
  for (const name of Object.getOwnPropertyNames(job.prototype)) {
    if (name !== 'constructor') Object.defineProperty(TestEngine.prototype, name, Object.getOwnPropertyDescriptor(job.prototype, name));
  }
}
