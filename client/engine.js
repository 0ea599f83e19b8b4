// The test engine: connects to the server over an unordered, never-resending
// data channel, sends numbered probes and counts what comes back. It knows
// nothing of the DOM; the page's optional SERVER_CONFIG and STUN_CONFIG globals
// and its address say where the server is.
import { waitForIceGathering } from './ice_gathering.js';
import { clamp, mean, pushBounded } from './numbers.js';
import { sleep } from './page_helpers.js';
import { freshBaseline, freshConnectionStart, freshStats, lossOver, showLossShares } from './test_stats.js';

// Only used when the page's own address yields no host to ask for STUN.
const PUBLIC_STUN_URL = 'stun:stun.l.google.com:19302';
const STUN_PORT = 3478;

export function getServerUrl(path) {
  const baseUrl = globalThis.SERVER_CONFIG?.baseUrl;
  if (!baseUrl) return path;
  return (baseUrl.endsWith('/') ? baseUrl.slice(0, -1) : baseUrl) + path;
}

const CONNECTION_TIMEOUT_MS = 30000;
const MAX_QUEUE_SIZE = 1000;
const MAX_OUT_OF_ORDER_GAP = 1000;
const PADDING_BASE_BYTES = 30;
const CONNECT_PAUSE_MS = 100;
const STATS_TICK_MS = 200;
const FIRST_GATHERING_WAIT_MS = 2000;
const RECONNECT_GATHERING_WAIT_MS = 5000;
// An unlimited test forgets a probe left unanswered this long. A stalled link
// can hold probes back for seconds and deliver them after all, and their
// answers must still find their records.
const UNANSWERED_RECORD_LIFETIME_MS = 60000;
// After the last probe of a counted test the figures wait for the channel to
// drain and the answers to stop, at most this long beyond the grace period.
const SETTLE_LIMIT_MS = 10000;
const RECONNECT_BASE_DELAY_MS = 1000;
const RECONNECT_MAX_DELAY_MS = 30000;
const RTT_GAIN = 0.125;
const RTT_VARIANCE_GAIN = 0.25;
const JITTER_GAIN = 1 / 16;
const AUTO_INTERVAL_FACTOR = 0.5;
const AUTO_INTERVAL_MIN_MS = 15;
const AUTO_INTERVAL_MAX_MS = 500;
const INTERVAL_CHANGE_THRESHOLD = 0.2;

const textDecoder = new TextDecoder();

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
    this.pc = null;
    this.dataChannel = null;
    this.pcId = null;
    this.packets = {};
    this.testRunning = false;
    this.isCleanedUp = false;
    this.sendInterval = null;
    this.lossCheckInterval = null;
    this.connectionTimeoutId = null;
    this.reconnectTimer = null;
    this.activeTimeouts = new Set();
    this.serverRxCount = 0;
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.outOfOrderHistory = [];
    this.autoIntervalEnabled = false;
    this.baseInterval = null;
    this.autoIntervalAdjusted = false;
    this.lastIntervalAdjustmentTime = 0;
    this.baselineStats = freshBaseline();
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 10000;
    this.statsHistory = [];
    this.testConfig = null;
    this.direction = null;
    this.packetPadding = null;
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

  getStunUrl() {
    const { STUN_CONFIG: stunConfig, SERVER_CONFIG: serverConfig, location } = globalThis;
    if (stunConfig && stunConfig.enabled === false) return null;
    if (stunConfig && stunConfig.url) return stunConfig.url;
    try {
      const host = new URL(serverConfig?.baseUrl || location.origin).hostname;
      if (!host) return PUBLIC_STUN_URL;
      return `stun:${host}:${STUN_PORT}`;
    } catch {
      return PUBLIC_STUN_URL;
    }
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
    this.direction = direction;
    this.testConfig = { count, interval, direction, duration, packetSize, calculationMode, realtimeWindow };
    this.baseInterval = interval;
    this.autoIntervalEnabled = Boolean(autoInterval);
    this.autoIntervalAdjusted = false;
    this.calculationMode = calculationMode === 'realtime' ? 'realtime' : 'cumulative';
    this.realtimeWindowMs = realtimeWindow * 1000;
    this.statsHistory = [];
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
    this.rttHistory = [];
    this.jitterHistory = [];
    this.displayRTT = 0;
    this.displayJitter = 0;
    this.lossTrackingReady = false;
    this.connectionStart = freshConnectionStart();
  }

  failTest(message) {
    this.testRunning = false;
    this.emit('test:error', { message });
    this.cleanup();
  }

  setupPeerConnection() {
    const stunUrl = this.getStunUrl();
    const pc = new RTCPeerConnection({
      iceServers: stunUrl ? [{ urls: stunUrl }] : [],
      iceTransportPolicy: 'all',
      iceCandidatePoolSize: 2,
    });
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const state = pc.connectionState;
      if (state === 'connected') {
        clearTimeout(this.connectionTimeoutId);
        this.connectionTimeoutId = null;
      } else if ((state === 'failed' || state === 'closed') && this.isActive()) {
        this.onConnectionLost(`Connection ${state}`);
      }
    };
    this.pc = pc;
  }

  setupDataChannel() {
    const channel = this.pc.createDataChannel('udp-test', { ordered: false, maxRetransmits: 0 });
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      if (channel === this.dataChannel && this.isActive()) this.onChannelOpen();
    };
    channel.onmessage = (event) => {
      if (channel === this.dataChannel) this.onChannelMessage(event.data);
    };
    channel.onclose = () => {
      if (channel === this.dataChannel && this.isActive()) this.onConnectionLost('Data channel closed');
    };
    channel.onerror = (event) => {
      if (channel !== this.dataChannel || !this.isActive()) return;
      const reason = event?.error?.message ?? event?.message ?? 'unknown error';
      this.onConnectionLost(`Data channel error: ${reason}`);
    };
    this.dataChannel = channel;
  }

  onConnectionLost(message) {
    if (this.isRealtimeUnlimited()) this.handleDisconnectionForRealtimeMax();
    else this.failTest(message);
  }

  // Offer, gathering wait, POST, answer. Throws on any failure.
  async negotiate(gatheringWaitMs, srflxIsEnough) {
    const pc = this.pc;
    const assertCurrent = () => {
      if (pc !== this.pc) throw new Error('connection closed');
    };
    const offer = await pc.createOffer();
    assertCurrent();
    await pc.setLocalDescription(offer);
    assertCurrent();
    await waitForIceGathering(pc, gatheringWaitMs, srflxIsEnough);
    assertCurrent();
    const local = pc.localDescription;
    const response = await fetch(getServerUrl('/webrtc/offer'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sdp: { type: local.type, sdp: local.sdp } }),
    });
    if (!response.ok) throw new Error(`Server rejected offer: ${response.status}`);
    const answer = await response.json();
    assertCurrent();
    this.pcId = answer.pc_id;
    await pc.setRemoteDescription(answer.sdp);
    assertCurrent();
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

  // ---- sending ----

  restartSendingWithInterval(interval) {
    if (!this.testRunning || !this.dataChannel) return;
    this.stopSendTimer();
    this.baseInterval = interval;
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
      if (channel.bufferedAmount >= this.BUFFER_THRESHOLD) this.isSendingPaused = true;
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
    try {
      channel.send(JSON.stringify(probe));
    } catch {
      return;
    }
    this.stats.sent += 1;
    this.packets[seq] = { sent: timestamp, received: false };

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

  // ---- answers ----

  onChannelMessage(data) {
    if (this.isCleanedUp) return;
    if (data instanceof Blob) {
      data.text().then((text) => this.handleAnswerText(text), () => {});
      return;
    }
    if (data instanceof ArrayBuffer) {
      let text;
      try {
        text = textDecoder.decode(data);
      } catch {
        return;
      }
      this.handleAnswerText(text);
      return;
    }
    if (typeof data === 'string') this.handleAnswerText(data);
  }

  handleAnswerText(text) {
    if (this.isCleanedUp) return;
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return;
    }
    if (answer === null || typeof answer !== 'object') return;
    this.processAnswer(answer);
  }

  processAnswer(answer) {
    const now = Date.now();
    this.lastAnswerAt = now;
    if (typeof answer.s_rx === 'number' && answer.s_rx > this.serverRxCount) {
      const rise = answer.s_rx - this.serverRxCount;
      this.serverRxCount = answer.s_rx;
      if (this.testRunning) this.emit('packet:sent', { count: rise, type: 'c2s' });
    }

    const seq = answer.seq;
    if (!Number.isInteger(seq)) return;
    const record = this.packets[seq];
    if (!record || record.received) return;
    record.received = true;
    this.stats.received += 1;
    this.updateRTT(now - record.sent);

    if (seq < this.lastReceivedSeq) {
      const gap = this.lastReceivedSeq - seq;
      if (!(this.isRealtime() && gap > MAX_OUT_OF_ORDER_GAP)) {
        this.stats.outOfOrder += 1;
        if (this.isRealtime()) this.outOfOrderHistory.push({ timestamp: now, seq });
      }
    } else {
      this.lastReceivedSeq = Math.max(this.lastReceivedSeq, seq);
    }
    if (!this.isCountedTest()) delete this.packets[seq];
    if (this.testRunning) this.emit('packet:received', { count: 1, type: 's2c' });
  }

  // ---- round trip ----

  updateRTT(sample) {
    this.rttSampleCount += 1;
    if (this.lastRTT !== null) {
      this.stats.jitter += (Math.abs(sample - this.lastRTT) - this.stats.jitter) * JITTER_GAIN;
    }
    this.lastRTT = sample;
    if (this.smoothedRTT === null) {
      this.smoothedRTT = sample;
      this.rttVariance = sample / 2;
    } else {
      this.rttVariance = (1 - RTT_VARIANCE_GAIN) * this.rttVariance + RTT_VARIANCE_GAIN * Math.abs(sample - this.smoothedRTT);
      this.smoothedRTT = (1 - RTT_GAIN) * this.smoothedRTT + RTT_GAIN * sample;
    }
    pushBounded(this.rttHistory, this.smoothedRTT, this.SMA_WINDOW_SIZE);
    pushBounded(this.jitterHistory, this.stats.jitter, this.SMA_WINDOW_SIZE);
    this.displayRTT = this.calculateSMA(this.rttHistory);
    this.displayJitter = this.calculateSMA(this.jitterHistory);

    if (this.rttSampleCount === this.BOOTSTRAP_PACKETS) {
      if (this.autoIntervalEnabled && !this.autoIntervalAdjusted) this.adjustPacketInterval();
      else this.enableLossTracking();
    }
  }

  calculateSMA(values) {
    return mean(values);
  }

  getAdaptiveTimeout() {
    if (this.rttSampleCount < this.BOOTSTRAP_PACKETS) return this.BOOTSTRAP_TIMEOUT;
    return clamp(this.smoothedRTT + 4 * this.rttVariance, this.MIN_TIMEOUT, this.BOOTSTRAP_TIMEOUT);
  }

  enableLossTracking() {
    if (this.lossTrackingReady) return;
    this.lossTrackingReady = true;
    this.countLossFromHere(0, 0);
    this.emit('loss-tracking:ready');
  }

  // Loss counts from the probes sent so far on; what was lost before is carried over.
  countLossFromHere(priorC2SLost, priorS2CLost) {
    this.baselineStats = {
      sent: this.stats.sent,
      received: this.stats.received,
      serverRxCount: this.serverRxCount,
      priorC2SLost,
      priorS2CLost,
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
  }

  // ---- loss ----

  // Probes numbered fromSeq or later that still wait for an answer within the
  // timeout. Once the test is over nothing is in flight any more. An unlimited
  // test keeps no record per probe forever: answered ones go at once, the
  // others here once even a stalled link would have delivered them.
  countInFlight(fromSeq, now) {
    const timeout = this.testRunning ? this.getAdaptiveTimeout() : 0;
    const forgetBefore = this.isCountedTest() ? -Infinity : now - UNANSWERED_RECORD_LIFETIME_MS;
    let inFlight = 0;
    for (const key of Object.keys(this.packets)) {
      const record = this.packets[key];
      if (record.sent < forgetBefore) {
        delete this.packets[key];
        continue;
      }
      if (Number(key) >= fromSeq && !record.received && now - record.sent < timeout) inFlight += 1;
    }
    return inFlight;
  }

  calculateLossStats() {
    const stats = this.stats;
    if (!this.lossTrackingReady) {
      Object.assign(stats, { c2sLost: 0, s2cLost: 0, lost: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 });
      return;
    }
    if (this.isRealtime()) {
      this.calculateRealtimeLoss();
      return;
    }
    const base = this.baselineStats;
    const deltaSent = stats.sent - base.sent;
    const deltaServer = this.serverRxCount - base.serverRxCount;
    const deltaReceived = stats.received - base.received;
    const inFlight = this.countInFlight(base.sent, Date.now());
    const loss = lossOver(deltaSent, deltaServer, deltaReceived, inFlight);
    // The warm-up before the baseline is charged at the measured rates.
    stats.c2sLost = loss.c2s + Math.round(base.sent * loss.c2sRate);
    stats.s2cLost = loss.s2c + Math.round(base.serverRxCount * loss.s2cRate);
    stats.lost = stats.c2sLost + stats.s2cLost;
    showLossShares(stats, loss);
    stats.serverRxCount = this.serverRxCount;
  }

  trimHistory(now) {
    const windowStart = now - this.realtimeWindowMs;
    this.statsHistory = this.statsHistory.filter((snapshot) => snapshot.timestamp >= windowStart);
    this.outOfOrderHistory = this.outOfOrderHistory.filter((entry) => entry.timestamp >= windowStart);
  }

  // The window compares two snapshots of the counts; each notes the probes then
  // in flight, so that only probes whose fate is known make up the window. The
  // totals are those of the whole test as the counts stand now: a probe the
  // server counts late, or an answer that comes late, takes back the loss it
  // was charged while it seemed lost.
  calculateRealtimeLoss() {
    const stats = this.stats;
    const now = Date.now();
    if (this.autoIntervalEnabled && this.smoothedRTT !== null &&
        now - this.lastIntervalAdjustmentTime >= this.realtimeWindowMs) {
      this.recheckAndAdjustInterval();
    }
    const base = this.baselineStats;
    const inFlight = this.countInFlight(base.sent, now);
    this.statsHistory.push({
      timestamp: now,
      sent: stats.sent - base.sent,
      received: stats.received - base.received,
      serverRxCount: this.serverRxCount - base.serverRxCount,
      inFlight,
    });
    this.trimHistory(now);
    stats.outOfOrder = this.outOfOrderHistory.length;
    this.calculateOutOfOrderStats();

    const total = lossOver(stats.sent - base.sent, this.serverRxCount - base.serverRxCount,
      stats.received - base.received, inFlight);
    stats.c2sLost = total.c2s + base.priorC2SLost;
    stats.s2cLost = total.s2c + base.priorS2CLost;
    stats.lost = stats.c2sLost + stats.s2cLost;
    stats.serverRxCount = this.serverRxCount;

    if (this.statsHistory.length < 2) {
      Object.assign(stats, { c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 });
      Object.assign(stats, { windowSent: 0, windowServerRx: 0, windowLost: 0, windowC2SLost: 0, windowS2CLost: 0 });
      return;
    }
    const oldest = this.statsHistory[0];
    const newest = this.statsHistory[this.statsHistory.length - 1];
    // Probes still in flight at either end are no part of the window: counted
    // in it they would pull its rates down by the share of probes on their way.
    const settled = (snapshot) => snapshot.sent - snapshot.inFlight;
    const windowSent = settled(newest) - settled(oldest);
    const loss = lossOver(windowSent, newest.serverRxCount - oldest.serverRxCount,
      newest.received - oldest.received, 0);
    stats.windowSent = windowSent;
    stats.windowServerRx = newest.serverRxCount - oldest.serverRxCount;
    stats.windowLost = loss.c2s + loss.s2c;
    stats.windowC2SLost = loss.c2s;
    stats.windowS2CLost = loss.s2c;
    showLossShares(stats, loss);
  }

  // Rates and the reordering share stop changing once sending has ended.
  ratesFrozen() {
    return !this.testRunning || this.sendingComplete;
  }

  calculatePPS() {
    if (this.ratesFrozen()) return;
    const now = Date.now();
    const elapsed = now - this.lastPPSUpdate;
    if (elapsed < this.ppsWindow) return;
    const perSecond = (count) => Math.round((count / elapsed) * 1000);
    pushBounded(this.ppsHistory.sent, perSecond(this.stats.sent - this.lastSentCount), this.SMA_WINDOW_SIZE);
    pushBounded(this.ppsHistory.received, perSecond(this.stats.received - this.lastReceivedCount), this.SMA_WINDOW_SIZE);
    this.stats.sentPPS = Math.round(mean(this.ppsHistory.sent));
    this.stats.receivedPPS = Math.round(mean(this.ppsHistory.received));
    this.lastPPSUpdate = now;
    this.lastSentCount = this.stats.sent;
    this.lastReceivedCount = this.stats.received;
  }

  calculateOutOfOrderStats() {
    if (this.ratesFrozen()) return;
    const stats = this.stats;
    if (this.isRealtime()) {
      const history = this.statsHistory;
      const receivedInWindow = history.length < 2 ? 0 : history[history.length - 1].received - history[0].received;
      stats.outOfOrderPercent = receivedInWindow > 0 ? (stats.outOfOrder / receivedInWindow) * 100 : 0;
    } else {
      stats.outOfOrderPercent = stats.received > 0 ? (stats.outOfOrder / stats.received) * 100 : 0;
    }
  }

  // ---- automatic interval ----

  getOptimalInterval() {
    if (this.smoothedRTT === null) return this.baseInterval;
    return clamp(Math.round(AUTO_INTERVAL_FACTOR * this.smoothedRTT), AUTO_INTERVAL_MIN_MS, AUTO_INTERVAL_MAX_MS);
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
    this.emit('interval:adjusted', { oldInterval, newInterval: interval, rtt: this.smoothedRTT });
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
    this.switchInterval(optimal);
    this.countLossFromHere(this.stats.c2sLost, this.stats.s2cLost);
    this.lastIntervalAdjustmentTime = now;
  }

  // ---- end of a test ----

  completeTest() {
    if (!this.isActive()) return;
    this.testRunning = false;
    this.calculateFinalLoss();
    // Nothing flows once the test is over; the last rates would read as if it still ran.
    this.stats.sentPPS = 0;
    this.stats.receivedPPS = 0;
    this.emit('metrics:update', this.metricsPayload());
    this.emit('test:completed', this.stats);
    this.cleanup();
  }

  // Once the test is over every probe without an answer is lost, and the
  // server's last count tells the two directions apart. The warm-up needs no
  // estimate any more: its probes are settled like all others.
  calculateFinalLoss() {
    this.calculateLossStats();
    const stats = this.stats;
    const { sent, server, c2s, s2c } = this.settleConnection();
    stats.serverRxCount = this.serverRxCount;
    // The realtime percentages stay those of the window.
    if (this.isRealtime()) return;
    stats.c2sLossPercent = sent > 0 ? Math.min(100, (100 * c2s) / sent) : 0;
    stats.s2cLossPercent = server > 0 ? Math.min(100, (100 * s2c) / server) : 0;
    stats.currentLoss = sent > 0 ? Math.min(100, (100 * (c2s + s2c)) / sent) : 0;
  }

  // The totals once no more answers can come on this connection: every probe
  // sent on it without an answer is lost. Returns this connection's share.
  settleConnection() {
    const stats = this.stats;
    const start = this.connectionStart;
    const sent = stats.sent - start.sent;
    const received = stats.received - start.received;
    // A count outside what was sent and answered cannot be right; held inside,
    // the two losses still add up to the probes without an answer.
    const server = clamp(this.serverRxCount, received, sent);
    const c2s = sent - server;
    const s2c = server - received;
    stats.c2sLost = start.priorC2SLost + c2s;
    stats.s2cLost = start.priorS2CLost + s2c;
    stats.lost = stats.c2sLost + stats.s2cLost;
    return { sent, server, c2s, s2c };
  }

  // ---- reconnection (realtime tests without a time limit) ----

  handleDisconnectionForRealtimeMax() {
    if (this.wasDisconnected) return;
    this.wasDisconnected = true;
    this.reconnectAttempt = 0;
    this.stopSendTimer();
    this.emit('test:disconnected', { sent: this.stats.sent, lost: this.stats.lost });
    this.attemptReconnection();
  }

  attemptReconnection() {
    if (!this.wasDisconnected || !this.testRunning) return;
    this.reconnectAttempt += 1;
    if (this.reconnectAttempt > this.maxReconnectAttempts) {
      this.failTest(`Connection lost. Failed to reconnect after ${this.maxReconnectAttempts} attempts.`);
      return;
    }
    const delay = Math.min(RECONNECT_BASE_DELAY_MS * 2 ** (this.reconnectAttempt - 1), RECONNECT_MAX_DELAY_MS);
    this.reconnectTimer = setTimeout(async () => {
      this.reconnectTimer = null;
      if (!this.wasDisconnected || !this.testRunning) return;
      try {
        await this.resumeTestAfterReconnection();
      } catch {
        this.attemptReconnection();
      }
    }, delay);
  }

  async resumeTestAfterReconnection() {
    this.closeConnection();
    const stats = this.stats;
    // Nothing more arrives on the old connection, so its figures are final.
    this.settleConnection();
    this.packets = {};
    this.serverRxCount = 0;
    // The answers received so far stay counted, as the probes sent do, so that
    // every probe of the test is either answered or lost.
    Object.assign(stats, { c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 });
    Object.assign(stats, { outOfOrder: 0, outOfOrderPercent: 0, sentPPS: 0, receivedPPS: 0 });
    this.lastReceivedSeq = -1;
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = stats.sent;
    this.lastReceivedCount = stats.received;
    this.ppsHistory = { sent: [], received: [] };
    this.countLossFromHere(stats.c2sLost, stats.s2cLost);
    this.connectionStart = {
      sent: stats.sent, received: stats.received, priorC2SLost: stats.c2sLost, priorS2CLost: stats.s2cLost,
    };

    this.setupPeerConnection();
    this.setupDataChannel();
    await this.negotiate(RECONNECT_GATHERING_WAIT_MS, false);
    if (!this.isActive()) return;

    this.restartSendingWithInterval(this.baseInterval);
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    if (this.rttSampleCount >= this.BOOTSTRAP_PACKETS) {
      this.lossTrackingReady = true;
      this.emit('loss-tracking:ready');
    }
    this.emit('test:reconnected', { sent: stats.sent, lost: stats.lost, c2sLost: stats.c2sLost, s2cLost: stats.s2cLost });
  }

  // ---- clean-up ----

  closeConnection() {
    const channel = this.dataChannel;
    const pc = this.pc;
    this.dataChannel = null;
    this.pc = null;
    if (channel) {
      channel.onopen = channel.onmessage = channel.onclose = channel.onerror = null;
      try {
        channel.close();
      } catch {
        // already closed
      }
    }
    if (pc) {
      pc.onconnectionstatechange = null;
      try {
        pc.close();
      } catch {
        // already closed
      }
    }
  }

  cleanup() {
    // A test stopped from outside keeps figures that count everything it sent.
    if (this.testRunning) {
      this.testRunning = false;
      this.calculateFinalLoss();
    }
    this.isCleanedUp = true;
    this.testRunning = false;
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.stopSendTimer();
    clearInterval(this.lossCheckInterval);
    this.lossCheckInterval = null;
    clearTimeout(this.connectionTimeoutId);
    this.connectionTimeoutId = null;
    for (const id of this.activeTimeouts) clearTimeout(id);
    this.activeTimeouts.clear();
    this.packetPadding = null;
    this.testConfig = null;
    this.baseInterval = null;
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 0;
    this.statsHistory = [];
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.closeConnection();
  }
}
