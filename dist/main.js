// The browser test client: the test engine, the stage that draws it, the test
// settings and the page wiring. The engine touches no DOM, so Node can import
// this module and drive the engine with fake timers and a fake channel.

// The product web site (canonical link, watermark, "Learn More"); a build setting.
export const PRODUCT_SITE_URL = 'https://tessaly-server.app';

// Only used when the page's own address yields no host to ask for STUN.
const PUBLIC_STUN_URL = 'stun:stun.l.google.com:19302';
const STUN_PORT = 3478;

export const SETTINGS_VERSION = 2;
const SETTINGS_STORAGE_KEY = 'testSettings';

const pageWindow = () => (typeof window === 'undefined' ? {} : window);

const mean = (values) => (values.length ? values.reduce((sum, v) => sum + v, 0) / values.length : 0);

function pushBounded(list, value, limit) {
  list.push(value);
  if (list.length > limit) list.splice(0, list.length - limit);
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

export function getServerUrl(path) {
  const baseUrl = pageWindow().SERVER_CONFIG?.baseUrl;
  if (!baseUrl) return path;
  return (baseUrl.endsWith('/') ? baseUrl.slice(0, -1) : baseUrl) + path;
}

// ---------------------------------------------------------------------------
// Test engine
// ---------------------------------------------------------------------------

const CONNECTION_TIMEOUT_MS = 30000;
const MAX_QUEUE_SIZE = 1000;
const MAX_OUT_OF_ORDER_GAP = 1000;
const PADDING_BASE_BYTES = 30;
const CONNECT_PAUSE_MS = 100;
const STATS_TICK_MS = 200;
const FIRST_GATHERING_WAIT_MS = 2000;
const RECONNECT_GATHERING_WAIT_MS = 5000;
const UNANSWERED_RECORD_LIFETIME_MS = 5000;
const RECONNECT_BASE_DELAY_MS = 1000;
const RECONNECT_MAX_DELAY_MS = 30000;
const RTT_GAIN = 0.125;
const RTT_VARIANCE_GAIN = 0.25;
const JITTER_GAIN = 1 / 16;
const AUTO_INTERVAL_FACTOR = 0.5;
const AUTO_INTERVAL_MIN_MS = 15;
const AUTO_INTERVAL_MAX_MS = 500;
const INTERVAL_CHANGE_THRESHOLD = 0.2;

const freshStats = () => ({
  sent: 0,
  received: 0,
  lost: 0,
  currentLoss: 0,
  c2sLost: 0,
  s2cLost: 0,
  c2sLossPercent: 0,
  s2cLossPercent: 0,
  jitter: 0,
  sentPPS: 0,
  receivedPPS: 0,
  outOfOrder: 0,
  outOfOrderPercent: 0,
});

const freshBaseline = () => ({ sent: 0, received: 0, serverRxCount: 0, priorC2SLost: 0, priorS2CLost: 0 });
// Probes sent before the current connection, and the losses carried over from them.
const freshConnectionStart = () => ({ sent: 0, priorC2SLost: 0, priorS2CLost: 0 });

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const textDecoder = typeof TextDecoder === 'undefined' ? null : new TextDecoder();

// Ends when gathering completes, when a server-reflexive candidate shows up
// (if that is enough), or after the wait; whichever comes first.
function waitForIceGathering(pc, waitMs, srflxIsEnough) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', onStateChange);
      pc.removeEventListener('icecandidate', onCandidate);
      resolve();
    };
    const onStateChange = () => {
      if (pc.iceGatheringState === 'complete') finish();
    };
    const onCandidate = (event) => {
      if (srflxIsEnough && event.candidate && String(event.candidate.candidate).includes('srflx')) finish();
    };
    const timer = setTimeout(finish, waitMs);
    pc.addEventListener('icegatheringstatechange', onStateChange);
    pc.addEventListener('icecandidate', onCandidate);
  });
}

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
    this.sendingComplete = false;
    this.sendingCompleteTime = null;
    this.stats = freshStats();
    this.lastPPSUpdate = 0;
    this.lastSentCount = 0;
    this.lastReceivedCount = 0;
    this.ppsHistory = { sent: [], received: [] };
    this.lastReceivedSeq = -1;
    this.outOfOrderHistory = [];
    this.smoothedRTT = null;
    this.rttVariance = 0;
    this.rttSampleCount = 0;
    this.lastRTT = null;
    this.rttHistory = [];
    this.jitterHistory = [];
    this.displayRTT = 0;
    this.displayJitter = 0;
    this.autoIntervalEnabled = false;
    this.baseInterval = null;
    this.autoIntervalAdjusted = false;
    this.lastIntervalAdjustmentTime = 0;
    this.lossTrackingReady = false;
    this.baselineStats = freshBaseline();
    this.connectionStart = freshConnectionStart();
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 10000;
    this.statsHistory = [];
    this.testConfig = null;
    this.direction = null;
    this.packetPadding = null;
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
    const { STUN_CONFIG: stunConfig, SERVER_CONFIG: serverConfig, location } = pageWindow();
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

    await pause(CONNECT_PAUSE_MS);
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

    // Unlimited tests must not keep a record per probe forever.
    if (!this.isCountedTest()) {
      this.armTimeout(() => {
        if (this.packets[seq] && !this.packets[seq].received) delete this.packets[seq];
      }, this.getAdaptiveTimeout() + UNANSWERED_RECORD_LIFETIME_MS);
    }
  }

  // No probe follows; the answers still on their way get the grace period.
  finishSending() {
    this.sendingComplete = true;
    this.sendingCompleteTime = Date.now();
    this.stopSendTimer();
    this.sendQueue = [];
    this.armTimeout(() => {
      if (this.isActive()) this.completeTest();
    }, this.GRACE_PERIOD_MS);
  }

  // ---- answers ----

  onChannelMessage(data) {
    if (this.isCleanedUp) return;
    if (typeof Blob !== 'undefined' && data instanceof Blob) {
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
    this.baselineStats = {
      sent: this.stats.sent,
      received: this.stats.received,
      serverRxCount: this.serverRxCount,
      priorC2SLost: 0,
      priorS2CLost: 0,
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.emit('loss-tracking:ready');
  }

  // ---- loss ----

  // Probes numbered fromSeq or later that still wait for an answer within the
  // timeout; optionally drops records sent before dropBefore. Once the test is
  // over nothing is in flight any more.
  countInFlight(fromSeq, now, dropBefore = -Infinity) {
    const timeout = this.testRunning ? this.getAdaptiveTimeout() : 0;
    let inFlight = 0;
    for (const key of Object.keys(this.packets)) {
      const record = this.packets[key];
      if (record.sent < dropBefore) {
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
      stats.c2sLost = 0;
      stats.s2cLost = 0;
      stats.lost = 0;
      stats.c2sLossPercent = 0;
      stats.s2cLossPercent = 0;
      stats.currentLoss = 0;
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
    const c2s = Math.max(0, deltaSent - deltaServer - inFlight);
    const s2c = Math.max(0, deltaServer - deltaReceived);
    let c2sRate = 0;
    let s2cRate = 0;
    if (deltaSent > 0) {
      c2sRate = c2s / deltaSent;
      s2cRate = deltaServer > 0 ? s2c / deltaServer : 0;
    }
    // The warm-up before the baseline is charged at the measured rates.
    stats.c2sLost = c2s + Math.round(base.sent * c2sRate);
    stats.s2cLost = s2c + Math.round(base.serverRxCount * s2cRate);
    stats.lost = stats.c2sLost + stats.s2cLost;
    stats.c2sLossPercent = Math.min(100, 100 * c2sRate);
    stats.s2cLossPercent = Math.min(100, 100 * s2cRate);
    stats.currentLoss = deltaSent > 0 ? Math.min(100, (100 * (c2s + s2c)) / deltaSent) : 0;
    stats.serverRxCount = this.serverRxCount;
  }

  trimHistory(now) {
    const windowStart = now - this.realtimeWindowMs;
    this.statsHistory = this.statsHistory.filter((snapshot) => snapshot.timestamp >= windowStart);
    this.outOfOrderHistory = this.outOfOrderHistory.filter((entry) => entry.timestamp >= windowStart);
  }

  calculateRealtimeLoss() {
    const stats = this.stats;
    const now = Date.now();
    const base = this.baselineStats;
    const snapshotOf = () => ({
      timestamp: now,
      sent: stats.sent - base.sent,
      received: stats.received - base.received,
      serverRxCount: this.serverRxCount - base.serverRxCount,
    });
    this.statsHistory.push(snapshotOf());
    this.trimHistory(now);
    stats.outOfOrder = this.outOfOrderHistory.length;
    this.calculateOutOfOrderStats();

    if (this.autoIntervalEnabled && this.smoothedRTT !== null &&
        now - this.lastIntervalAdjustmentTime >= this.realtimeWindowMs) {
      this.recheckAndAdjustInterval();
    }

    if (this.statsHistory.length < 2) {
      stats.c2sLossPercent = 0;
      stats.s2cLossPercent = 0;
      stats.currentLoss = 0;
      stats.windowSent = 0;
      stats.windowServerRx = 0;
      stats.windowLost = 0;
      stats.windowC2SLost = 0;
      stats.windowS2CLost = 0;
      return;
    }
    // The baseline may have moved in the recheck; count from the one in force.
    const since = this.baselineStats;
    const oldest = this.statsHistory[0];
    const newest = this.statsHistory[this.statsHistory.length - 1];
    const deltaSent = newest.sent - oldest.sent;
    const deltaServer = newest.serverRxCount - oldest.serverRxCount;
    const deltaReceived = newest.received - oldest.received;
    const inFlight = this.countInFlight(since.sent, now, now - this.realtimeWindowMs);

    const windowC2S = Math.max(0, deltaSent - deltaServer - inFlight);
    const windowS2C = Math.max(0, deltaServer - deltaReceived);
    let c2sRate = 0;
    let s2cRate = 0;
    if (deltaSent > 0) {
      c2sRate = windowC2S / deltaSent;
      s2cRate = deltaServer > 0 ? windowS2C / deltaServer : 0;
    }

    const sentSince = stats.sent - since.sent;
    const serverSince = this.serverRxCount - since.serverRxCount;
    const receivedSince = stats.received - since.received;
    const totalC2S = Math.max(0, sentSince - serverSince - inFlight) + since.priorC2SLost;
    const totalS2C = Math.max(0, serverSince - receivedSince) + since.priorS2CLost;
    stats.c2sLost = Math.max(stats.c2sLost, totalC2S);
    stats.s2cLost = Math.max(stats.s2cLost, totalS2C);
    stats.lost = stats.c2sLost + stats.s2cLost;

    stats.windowSent = deltaSent;
    stats.windowServerRx = deltaServer;
    stats.windowLost = windowC2S + windowS2C;
    stats.windowC2SLost = windowC2S;
    stats.windowS2CLost = windowS2C;
    stats.serverRxCount = this.serverRxCount;
    stats.c2sLossPercent = Math.min(100, 100 * c2sRate);
    stats.s2cLossPercent = Math.min(100, 100 * s2cRate);
    stats.currentLoss = deltaSent > 0 ? Math.min(100, (100 * (windowC2S + windowS2C)) / deltaSent) : 0;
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
    const oldInterval = this.baseInterval;
    this.autoIntervalAdjusted = true;
    this.lastIntervalAdjustmentTime = Date.now();
    this.stopSendTimer();
    this.emit('interval:adjusted', { oldInterval, newInterval: optimal, rtt: this.smoothedRTT });
    this.restartSendingWithInterval(optimal);
    this.enableLossTracking();
  }

  recheckAndAdjustInterval() {
    if (!this.testRunning || !this.autoIntervalEnabled || !this.isRealtime()) return;
    const now = Date.now();
    const optimal = this.getOptimalInterval();
    if (this.intervalChange(optimal) < INTERVAL_CHANGE_THRESHOLD) {
      this.lastIntervalAdjustmentTime = now;
      return;
    }
    const oldInterval = this.baseInterval;
    this.stopSendTimer();
    this.emit('interval:adjusted', { oldInterval, newInterval: optimal, rtt: this.smoothedRTT });
    this.restartSendingWithInterval(optimal);
    this.baselineStats = {
      sent: this.stats.sent,
      received: this.stats.received,
      serverRxCount: this.serverRxCount,
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost,
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.lastIntervalAdjustmentTime = now;
  }

  // ---- end of a test ----

  completeTest() {
    if (!this.isActive()) return;
    this.testRunning = false;
    this.calculateFinalLoss();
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
    const start = this.connectionStart;
    const sent = stats.sent - start.sent;
    // A count outside what was sent and answered cannot be right; held inside,
    // the two losses still add up to the probes without an answer.
    const server = clamp(this.serverRxCount, stats.received, sent);
    const c2s = sent - server;
    const s2c = server - stats.received;
    stats.c2sLost = start.priorC2SLost + c2s;
    stats.s2cLost = start.priorS2CLost + s2c;
    stats.lost = stats.c2sLost + stats.s2cLost;
    stats.serverRxCount = this.serverRxCount;
    // The realtime percentages stay those of the window.
    if (this.isRealtime()) return;
    stats.c2sLossPercent = sent > 0 ? Math.min(100, (100 * c2s) / sent) : 0;
    stats.s2cLossPercent = server > 0 ? Math.min(100, (100 * s2c) / server) : 0;
    stats.currentLoss = sent > 0 ? Math.min(100, (100 * (c2s + s2c)) / sent) : 0;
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
    this.packets = {};
    this.serverRxCount = 0;
    stats.received = 0;
    stats.c2sLossPercent = 0;
    stats.s2cLossPercent = 0;
    stats.currentLoss = 0;
    stats.outOfOrder = 0;
    stats.outOfOrderPercent = 0;
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.lastReceivedSeq = -1;
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = stats.sent;
    this.lastReceivedCount = 0;
    this.ppsHistory = { sent: [], received: [] };
    stats.sentPPS = 0;
    stats.receivedPPS = 0;
    this.baselineStats = {
      sent: stats.sent,
      received: 0,
      serverRxCount: 0,
      priorC2SLost: stats.c2sLost,
      priorS2CLost: stats.s2cLost,
    };
    this.connectionStart = { sent: stats.sent, priorC2SLost: stats.c2sLost, priorS2CLost: stats.s2cLost };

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

// ---------------------------------------------------------------------------
// Test visualisation
// ---------------------------------------------------------------------------

export const LAYOUTS = {
  HORIZONTAL: {
    viewBox: '0 0 710 320',
    clientPos: { x: 60, y: 160 },
    serverPos: { x: 650, y: 160 },
    pathC2S: 'M 100 200 L 610 200',
    pathS2C: 'M 610 120 L 100 120',
    graphPos: { x: 130, y: 60 },
    graphSize: { w: 450, h: 200 },
    statsPos: { x: 130, y: 10 },
    statsSize: { w: 450, h: 40 },
    packetStartC2S: { x: 130, y: 200 },
    packetEndC2S: { x: 580, y: 200 },
    packetStartS2C: { x: 580, y: 120 },
    packetEndS2C: { x: 140, y: 120 },
    vertical: false,
  },
  VERTICAL: {
    viewBox: '0 0 360 380',
    clientPos: { x: 180, y: 80 },
    serverPos: { x: 180, y: 330 },
    pathC2S: 'M 140 100 L 140 310',
    pathS2C: 'M 220 310 L 220 100',
    graphPos: { x: 50, y: 150 },
    graphSize: { w: 280, h: 120 },
    statsPos: { x: 30, y: 10 },
    statsSize: { w: 300, h: 40 },
    packetStartC2S: { x: 140, y: 150 },
    packetEndC2S: { x: 140, y: 270 },
    packetStartS2C: { x: 220, y: 270 },
    packetEndS2C: { x: 220, y: 150 },
    vertical: true,
  },
};

export const CONFIG = {
  packetSpeed: 2,
  graphUpdateInterval: 200,
  maxGraphPoints: 40,
  yScale: 1,
  smaWindowSize: 25,
};

const STAT_BOXES = [
  { id: 'sent', label: 'Sent', color: '#4fc3f7', text: 'var(--sent-text)', background: 'rgba(79, 195, 247, 0.1)', initial: '0' },
  { id: 'loss', label: 'Total Loss', color: '#64ffda', text: 'var(--steady-text)', background: 'rgba(100, 255, 218, 0.1)', initial: '0%' },
  { id: 'lost', label: 'Lost', color: '#ff5252', text: 'var(--lost-text)', background: 'rgba(255, 82, 82, 0.1)', initial: '0' },
];

// Loss percentages mean nothing before the first 20 probes.
const MIN_SENT_FOR_LOSS = 20;
const BUCKET_MS = 500;
const ANIMATION_TICK_MS = 16;
const END_CHECK_MS = 100;
const PACKET_MAX_AGE_MS = 20000;
const LOST_PACKET_MAX_AGE_MS = 1000;
const LOST_PACKET_LINGER_MS = 500;
const ARRIVED_PACKET_LINGER_MS = 300;
const MAX_PARTICLES_BEFORE_BURST = 50;
const VISUAL_LOSS_WINDOW_MS = 300;

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgElement(tag, attributes, parent) {
  const element = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  if (parent) parent.appendChild(element);
  return element;
}

const gatedLoss = (stats, percent) => ((stats.sent || 0) >= MIN_SENT_FOR_LOSS ? percent || 0 : 0);

const meanOfLast = (values, count) => mean(values.slice(-count));

// At most one decimal, without a trailing ".0": 0, 2.5, 3.
export const formatLossPercent = (value) => `${Math.round(value * 10) / 10}%`;

// Rounds halves away from zero: -2.5 gives -3.
const roundHalfAway = (value) => Math.sign(value) * Math.round(Math.abs(value)) || 0;

export function axisRangeFor(highest) {
  if (highest <= 2) return { min: -5, max: 5 };
  const steps = [[5, 10], [10, 15], [15, 20], [20, 30], [30, 40], [50, 60]];
  const step = steps.find(([upTo]) => highest <= upTo);
  return { min: 0, max: step ? step[1] : 100 };
}

export function axisLabelTexts(range, vertical) {
  const labels = [];
  for (let i = 0; i <= 4; i += 1) {
    if (vertical && i % 2 === 1) continue;
    labels.push(`${roundHalfAway(range.min + (i * (range.max - range.min)) / 4)}%`);
  }
  return labels;
}

export function graphPaths(values, width, height, yMin, yScale) {
  const step = width / (values.length - 1);
  const points = values.map((value, i) => `${(i * step).toFixed(1)} ${(height - (value - yMin) * yScale).toFixed(1)} `);
  const line = `M ${points.join('L ')}`;
  const lastX = ((values.length - 1) * step).toFixed(1);
  return { line, area: `${line}L ${lastX} ${height} L 0 ${height} Z` };
}

export const realPacketsPerVisualFor = (interval) =>
  (interval > 0 ? Math.max(1, Math.ceil(VISUAL_LOSS_WINDOW_MS / interval)) : 1);

export class Particle {
  constructor(x, y, color, layer) {
    this.x = x;
    this.y = y;
    this.vx = Math.random() * 4 - 2;
    this.vy = Math.random() * 4 - 2;
    this.life = 1;
    this.decay = 0.05 + Math.random() * 0.05;
    this.color = color;
    this.el = svgElement('circle', { cx: x.toFixed(1), cy: y.toFixed(1), r: (2 + Math.random() * 2).toFixed(2), fill: color }, layer);
  }

  updatePosition() {
    this.el.setAttribute('cx', this.x.toFixed(1));
    this.el.setAttribute('cy', this.y.toFixed(1));
    this.el.setAttribute('opacity', Math.max(0, this.life).toFixed(2));
  }

  update() {
    this.x += this.vx;
    this.y += this.vy;
    this.life -= this.decay;
    if (this.life <= 0) {
      this.el.remove();
      return false;
    }
    this.updatePosition();
    return true;
  }
}

export class Packet {
  constructor(type, visualEngine) {
    this.type = type;
    this.visualEngine = visualEngine;
    this.progress = 0;
    this.lost = false;
    this.dead = false;
    this.success = false;
    this.willLose = false;
    this.lossPoint = null;
    this.creationTime = Date.now();
    this.lossTimestamp = null;
    this.color = type === 'c2s' ? 'var(--client-color)' : 'var(--server-color)';
    const index = type === 'c2s' ? visualEngine.c2sCount++ : visualEngine.s2cCount++;
    this.label = String(index % 2);
    this.updateCoordinates();

    const layer = type === 'c2s' ? visualEngine.elements.packetsC2S : visualEngine.elements.packetsS2C;
    this.el = svgElement('g', { class: 'packet' }, layer);
    svgElement('rect', { class: 'packet-box', x: -12, y: -12, width: 24, height: 24, rx: 4, fill: this.color }, this.el);
    this.labelEl = svgElement('text', { class: 'packet-text packet-label', x: 0, y: 0, 'text-anchor': 'middle', 'dominant-baseline': 'central', 'font-size': 12 }, this.el);
    this.labelEl.textContent = this.label;
    this.updatePosition();
  }

  updateCoordinates() {
    const layout = this.visualEngine.currentLayout;
    this.start = this.type === 'c2s' ? layout.packetStartC2S : layout.packetStartS2C;
    this.end = this.type === 'c2s' ? layout.packetEndC2S : layout.packetEndS2C;
  }

  updatePosition() {
    let x = this.start.x + (this.end.x - this.start.x) * this.progress;
    let y = this.start.y + (this.end.y - this.start.y) * this.progress;
    if (Number.isNaN(x)) x = this.start.x;
    if (Number.isNaN(y)) y = this.start.y;
    this.x = x;
    this.y = y;
    this.el.setAttribute('transform', `translate(${x.toFixed(1)}, ${y.toFixed(1)})`);
  }

  forceLoss() {
    this.willLose = true;
    this.lossPoint = this.progress + 0.02;
  }

  spawnParticles(x, y, color, count = 8) {
    const engine = this.visualEngine;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    if (engine.particles.length > MAX_PARTICLES_BEFORE_BURST) return;
    for (let i = 0; i < count; i += 1) engine.particles.push(new Particle(x, y, color, engine.elements.particlesGroup));
  }

  update() {
    const now = Date.now();
    if (this.dead || now - this.creationTime > PACKET_MAX_AGE_MS) {
      this.el.remove();
      return false;
    }
    this.updateCoordinates();
    if (this.lost) {
      if (now - this.lossTimestamp >= LOST_PACKET_MAX_AGE_MS) this.dead = true;
      return true;
    }
    const laneLength = Math.hypot(this.end.x - this.start.x, this.end.y - this.start.y);
    this.progress = Math.min(1, this.progress + CONFIG.packetSpeed / laneLength);
    this.updatePosition();

    if (this.willLose && this.progress >= this.lossPoint) {
      this.lost = true;
      this.lossTimestamp = now;
      this.el.classList.add('packet-lost');
      const cross = svgElement('text', { class: 'packet-text', x: 0, y: 6, 'text-anchor': 'middle', 'font-size': 28, 'font-weight': 'bold' }, this.el);
      cross.textContent = '×';
      this.spawnParticles(this.x, this.y, '#ef4444');
      setTimeout(() => { this.dead = true; }, LOST_PACKET_LINGER_MS);
    } else if (this.progress >= 1 && !this.success) {
      this.success = true;
      this.spawnParticles(this.end.x, this.end.y, '#10b981');
      this.el.classList.add('packet-success');
      this.labelEl.textContent = '✓';
      setTimeout(() => { this.dead = true; }, ARRIVED_PACKET_LINGER_MS);
    }
    return true;
  }
}

export class VisualizationEngine {
  constructor(root) {
    const find = (id) => root.querySelector(`#${id}`);
    this.elements = {
      svg: find('main-svg'),
      statsGroup: find('stats-group'),
      clientGroup: find('client-group'),
      serverGroup: find('server-group'),
      pathC2S: find('path-c2s'),
      pathS2C: find('path-s2c'),
      graphGroup: find('graph-group'),
      graphBg: find('graph-bg'),
      gridLines: find('grid-lines'),
      axisLabels: find('axis-labels'),
      graphArea: find('graph-area'),
      graphLine: find('graph-line'),
      watermark: find('watermark-text'),
      packetsC2S: find('packets-c2s'),
      packetsS2C: find('packets-s2c'),
      particlesGroup: find('particles-group'),
    };

    this.running = false;
    this.testCompleted = false;
    this.tabVisible = true;
    this.direction = undefined;
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 10000;
    this.currentLayout = LAYOUTS.HORIZONTAL;
    this.stats = freshStats();
    this.currentRTT = 0;
    this.currentJitter = 0;
    this.currentInterval = 0;
    this.showNetworkMetrics = false;
    this.lossTrackingReady = false;
    this.graphData = new Array(CONFIG.maxGraphPoints).fill(0);
    this.yAxisMin = -5;
    this.yAxisMax = 5;
    this.lossHistory = [];
    this.c2sLossHistory = [];
    this.s2cLossHistory = [];
    this.metricsBuffer = [];
    this.metricsBufferProcessedCount = 0;
    this.MAX_METRICS_BUFFER_SIZE = 1000;
    this.lastGraphUpdate = 0;
    this.packets = [];
    this.particles = [];
    this.c2sCount = 0;
    this.s2cCount = 0;
    this.c2sBucketCount = 0;
    this.s2cBucketCount = 0;
    this.bucketStartTime = 0;
    this.visualSchedule = [];
    this.realPacketsPerVisual = 1;
    this.lastC2SLossTotal = 0;
    this.lastS2CLossTotal = 0;
    this.c2sLossAccumulator = 0;
    this.s2cLossAccumulator = 0;
    this.animationInterval = null;

    this.portraitQuery = window.matchMedia('(orientation: portrait)');
    this.applyLayout(LAYOUTS.HORIZONTAL);
    this.updateLayout();
    this.portraitQuery.addEventListener('change', () => this.updateLayout());
    window.addEventListener('resize', () => this.updateLayout());
    document.addEventListener('visibilitychange', () => this.onVisibilityChange());
  }

  isRealtime() {
    return this.calculationMode === 'realtime';
  }

  showsDirection(type) {
    return this.direction === 'both' || this.direction === type;
  }

  // ---- engine events ----

  onTestStarted(data) {
    this.running = true;
    this.testCompleted = false;
    this.direction = data.direction || 'both';
    this.calculationMode = data.calculationMode ?? 'cumulative';
    this.realtimeWindowMs = (data.realtimeWindow || 10) * 1000;
    for (const packet of this.packets) packet.el.remove();
    for (const particle of this.particles) particle.el.remove();
    this.packets = [];
    this.particles = [];
    this.graphData = new Array(CONFIG.maxGraphPoints).fill(0);
    this.c2sCount = 0;
    this.s2cCount = 0;
    this.c2sBucketCount = 0;
    this.s2cBucketCount = 0;
    this.bucketStartTime = 0;
    this.visualSchedule = [];
    this.clearLossHistories();
    this.metricsBuffer = [];
    this.metricsBufferProcessedCount = 0;
    this.lossTrackingReady = false;
    this.lastC2SLossTotal = 0;
    this.lastS2CLossTotal = 0;
    this.c2sLossAccumulator = 0;
    this.s2cLossAccumulator = 0;
    this.updateVisualScaling(data.interval ?? 20);
    this.startAnimationLoop();
  }

  onMetricsUpdate(stats) {
    this.stats = stats;
    if (stats.rtt !== undefined) this.currentRTT = stats.rtt;
    if (stats.jitter !== undefined) this.currentJitter = stats.jitter;
    if (stats.interval !== undefined && stats.interval !== this.currentInterval) {
      this.currentInterval = stats.interval;
      this.updateVisualScaling(stats.interval);
    }
    const now = Date.now();
    const live = this.running && !this.testCompleted;

    if (live) this.bufferMetrics(stats, now);

    if (live && now - this.lastGraphUpdate >= CONFIG.graphUpdateInterval) {
      this.pushLossSample(stats);
      let plotted = this.isRealtime() ? meanOfLast(this.lossHistory, 3) : this.calculateSMA();
      if (plotted < 0.01) plotted = 0;
      this.graphData.shift();
      this.graphData.push(plotted);
      this.lastGraphUpdate = now;
      this.metricsBufferProcessedCount = this.metricsBuffer.length;
      if (this.tabVisible) this.updateGraphVisuals();
    }

    if (!this.testCompleted && this.tabVisible) {
      this.updateStatsUI();
      this.updateNetworkLabels();
    }

    if (this.running && this.lossTrackingReady) {
      this.animateNewLosses('c2s', stats.c2sLost || 0);
      this.animateNewLosses('s2c', stats.s2cLost || 0);
    }
  }

  bufferMetrics(stats, now) {
    const buffer = this.metricsBuffer;
    if (buffer.length >= this.MAX_METRICS_BUFFER_SIZE) {
      const dropped = Math.floor(this.MAX_METRICS_BUFFER_SIZE * 0.2);
      buffer.splice(0, dropped);
      this.metricsBufferProcessedCount = Math.max(0, this.metricsBufferProcessedCount - dropped);
    }
    buffer.push({ time: now, stats: { ...stats } });
    if (this.isRealtime() && buffer.length > 100) {
      const cutoff = now - 2 * this.realtimeWindowMs;
      let stale = 0;
      while (stale < buffer.length && buffer[stale].time < cutoff) stale += 1;
      if (stale > 0) {
        buffer.splice(0, stale);
        this.metricsBufferProcessedCount = Math.max(0, this.metricsBufferProcessedCount - stale);
      }
    }
  }

  pushLossSample(stats) {
    pushBounded(this.lossHistory, this.getDirectionalLoss(stats), CONFIG.smaWindowSize);
    pushBounded(this.c2sLossHistory, gatedLoss(stats, stats.c2sLossPercent), CONFIG.smaWindowSize);
    pushBounded(this.s2cLossHistory, gatedLoss(stats, stats.s2cLossPercent), CONFIG.smaWindowSize);
  }

  clearLossHistories() {
    this.lossHistory = [];
    this.c2sLossHistory = [];
    this.s2cLossHistory = [];
  }

  animateNewLosses(type, total) {
    const lastKey = type === 'c2s' ? 'lastC2SLossTotal' : 'lastS2CLossTotal';
    const accumulatorKey = type === 'c2s' ? 'c2sLossAccumulator' : 's2cLossAccumulator';
    const fresh = total - this[lastKey];
    if (fresh <= 0) return;
    this[accumulatorKey] += fresh;
    while (this[accumulatorKey] >= this.realPacketsPerVisual) {
      if (!this.triggerVisualLoss(type)) break;
      this[accumulatorKey] -= this.realPacketsPerVisual;
    }
    this[lastKey] = total;
  }

  onPacketSent() {
    if (this.running && this.showsDirection('c2s')) this.c2sBucketCount += 1;
  }

  onPacketReceived() {
    if (this.running && this.showsDirection('s2c')) this.s2cBucketCount += 1;
  }

  onLossTrackingReady() {
    this.lossTrackingReady = true;
  }

  onTestCompleted(data) {
    this.stats = data;
    this.testCompleted = true;
    this.updateStatsUI();
    const check = setInterval(() => {
      if (this.packets.length > 0 || this.particles.length > 0) return;
      clearInterval(check);
      this.running = false;
      this.stopAnimationLoop();
    }, END_CHECK_MS);
  }

  onDisconnected() {
    this.metricsBuffer = [];
    this.metricsBufferProcessedCount = 0;
    this.clearLossHistories();
    this.lossTrackingReady = false;
  }

  onReconnected(data) {
    this.lastC2SLossTotal = data?.c2sLost || 0;
    this.lastS2CLossTotal = data?.s2cLost || 0;
    this.c2sLossAccumulator = 0;
    this.s2cLossAccumulator = 0;
  }

  setShowNetworkMetrics(show) {
    this.showNetworkMetrics = Boolean(show);
    this.updateNetworkLabels();
  }

  // ---- scaling and losses ----

  updateVisualScaling(interval) {
    this.realPacketsPerVisual = realPacketsPerVisualFor(interval);
  }

  triggerVisualLoss(type) {
    const candidates = this.packets.filter((packet) => packet.type === type && !packet.lost && !packet.success &&
      !packet.dead && !packet.willLose && packet.progress > 0.1 && packet.progress < 0.9);
    if (candidates.length === 0) return false;
    candidates[Math.floor(Math.random() * candidates.length)].forceLoss();
    return true;
  }

  getDirectionalLoss(stats) {
    if (this.direction === 'c2s') return gatedLoss(stats, stats.c2sLossPercent);
    if (this.direction === 's2c') return gatedLoss(stats, stats.s2cLossPercent);
    if (this.isRealtime()) return gatedLoss(stats, stats.currentLoss);
    return gatedLoss(stats, stats.sent > 0 ? ((stats.lost || 0) / stats.sent) * 100 : 0);
  }

  calculateSMA() {
    if (this.direction === 'c2s') return mean(this.c2sLossHistory);
    if (this.direction === 's2c') return mean(this.s2cLossHistory);
    return mean(this.lossHistory);
  }

  // ---- animation ----

  startAnimationLoop() {
    if (this.animationInterval || !this.tabVisible) return;
    this.animationInterval = setInterval(() => this.loop(), ANIMATION_TICK_MS);
  }

  stopAnimationLoop() {
    clearInterval(this.animationInterval);
    this.animationInterval = null;
  }

  loop() {
    try {
      const now = Date.now();
      if (!this.bucketStartTime) this.bucketStartTime = now;
      if (now - this.bucketStartTime >= BUCKET_MS) {
        if (this.running) {
          if (this.c2sBucketCount > 0 && this.showsDirection('c2s')) this.visualSchedule.push({ time: now, type: 'c2s' });
          if (this.s2cBucketCount > 0 && this.showsDirection('s2c')) this.visualSchedule.push({ time: now, type: 's2c' });
        }
        this.c2sBucketCount = 0;
        this.s2cBucketCount = 0;
        this.bucketStartTime = now;
      }
      this.visualSchedule.sort((a, b) => a.time - b.time);
      while (this.visualSchedule.length > 0 && this.visualSchedule[0].time <= now) {
        this.packets.push(new Packet(this.visualSchedule.shift().type, this));
      }
      this.packets = this.packets.filter((packet) => packet.update());
      this.particles = this.particles.filter((particle) => particle.update());
    } catch {
      // One broken frame must not stop the stage.
    }
  }

  onVisibilityChange() {
    if (document.hidden) {
      this.tabVisible = false;
      this.stopAnimationLoop();
      return;
    }
    this.tabVisible = true;
    if (!this.running) return;
    const now = Date.now();
    this.bucketStartTime = now;
    this.lastGraphUpdate = now;
    this.visualSchedule = [];
    this.c2sBucketCount = 0;
    this.s2cBucketCount = 0;
    if (this.testCompleted) {
      this.clearLossHistories();
    } else if (this.isRealtime()) {
      this.metricsBuffer = [];
      this.metricsBufferProcessedCount = 0;
      this.clearLossHistories();
    } else if (this.metricsBufferProcessedCount < this.metricsBuffer.length) {
      this.backfillGraphFromBuffer();
      this.metricsBuffer = [];
      this.metricsBufferProcessedCount = 0;
    }
    this.startAnimationLoop();
  }

  backfillGraphFromBuffer() {
    for (let i = this.metricsBufferProcessedCount; i < this.metricsBuffer.length; i += 1) {
      this.pushLossSample(this.metricsBuffer[i].stats);
      let plotted = this.calculateSMA();
      if (plotted < 0.01) plotted = 0;
      this.graphData.shift();
      this.graphData.push(plotted);
    }
    this.metricsBufferProcessedCount = this.metricsBuffer.length;
    this.updateGraphVisuals();
    this.updateStatsUI();
  }

  // ---- drawing ----

  renderStats(layout) {
    const group = this.elements.statsGroup;
    group.replaceChildren();
    const { x, y } = layout.statsPos;
    const { w, h } = layout.statsSize;
    const boxWidth = (w - 20) / 3;
    STAT_BOXES.forEach((box, i) => {
      const left = x + i * (boxWidth + 10);
      const centreX = left + boxWidth / 2;
      svgElement('rect', { class: 'stat-box-rect', x: left, y, width: boxWidth, height: h, rx: 6, fill: box.background, stroke: box.color }, group);
      const value = svgElement('text', { class: 'stat-value-text', id: `svg-stat-${box.id}`, x: centreX, y: y + h / 2 - 5, 'text-anchor': 'middle', 'dominant-baseline': 'central', fill: box.text }, group);
      value.textContent = box.initial;
      const label = svgElement('text', { class: 'stat-label-text', x: centreX, y: y + h / 2 + 12, 'text-anchor': 'middle', 'dominant-baseline': 'central' }, group);
      label.textContent = box.label;
    });
  }

  smoothedDirectionalLosses() {
    const stats = this.stats;
    if (this.testCompleted) {
      return [gatedLoss(stats, stats.c2sLossPercent), gatedLoss(stats, stats.s2cLossPercent)];
    }
    if (this.isRealtime()) {
      return [
        this.c2sLossHistory.length ? meanOfLast(this.c2sLossHistory, 3) : gatedLoss(stats, stats.c2sLossPercent),
        this.s2cLossHistory.length ? meanOfLast(this.s2cLossHistory, 3) : gatedLoss(stats, stats.s2cLossPercent),
      ];
    }
    return [mean(this.c2sLossHistory), mean(this.s2cLossHistory)];
  }

  updateStatsUI() {
    const stats = this.stats;
    const realtime = this.isRealtime();
    const [c2sLoss, s2cLoss] = this.smoothedDirectionalLosses();
    let total;
    let sent;
    let lost;
    if (this.direction === 'c2s') {
      total = c2sLoss;
      sent = realtime ? stats.windowSent : stats.sent;
      lost = realtime ? stats.windowC2SLost : stats.c2sLost;
    } else if (this.direction === 's2c') {
      total = s2cLoss;
      sent = realtime ? stats.windowServerRx : stats.serverRxCount;
      lost = realtime ? stats.windowS2CLost : stats.s2cLost;
    } else {
      total = stats.currentLoss || 0;
      sent = realtime ? stats.windowSent : stats.sent;
      lost = realtime ? stats.windowLost : stats.lost;
    }
    if (this.running && !this.testCompleted && total < 0.01) total = 0;

    const find = (id) => this.elements.statsGroup.querySelector(`#svg-stat-${id}`);
    const sentText = find('sent');
    const lossText = find('loss');
    const lostText = find('lost');
    if (sentText) sentText.textContent = String(sent || 0);
    if (lostText) lostText.textContent = String(lost || 0);
    if (lossText) {
      lossText.textContent = formatLossPercent(total);
      lossText.setAttribute('fill', total > 20 ? 'var(--lost-text)' : 'var(--text-color)');
    }
    this.updateDirectionalLossLabels(c2sLoss, s2cLoss);
  }

  labelIn(group, id, attributes) {
    let label = group.querySelector(`#${id}`);
    if (!label) label = svgElement('text', { id, ...attributes }, group);
    return label;
  }

  updateDirectionalLossLabels(c2sLoss, s2cLoss) {
    const vertical = this.currentLayout.vertical;
    const display = this.direction === 'both' ? '' : 'none';
    const live = this.running && !this.testCompleted;
    const entries = [
      { group: this.elements.clientGroup, id: 'c2s-loss-label', arrow: '↑', value: c2sLoss, colour: 'var(--sent-text)', y: vertical ? 65 : -40 },
      { group: this.elements.serverGroup, id: 's2c-loss-label', arrow: '↓', value: s2cLoss, colour: 'var(--steady-text)', y: vertical ? -35 : -40 },
    ];
    for (const entry of entries) {
      const label = this.labelIn(entry.group, entry.id, {
        class: 'directional-loss-label', 'text-anchor': 'middle', 'font-size': 11, 'font-weight': 'bold', x: 0,
      });
      const value = live && entry.value < 0.01 ? 0 : entry.value || 0;
      label.setAttribute('y', entry.y);
      label.setAttribute('fill', value > 20 ? 'var(--lost-text)' : entry.colour);
      label.style.display = display;
      label.textContent = `${entry.arrow} ${value.toFixed(1)}%`;
    }
  }

  updateNetworkLabels() {
    const group = this.elements.graphGroup;
    const stats = this.stats;
    const right = this.currentLayout.graphSize.w - 5;
    const outOfOrder = stats.outOfOrderPercent || 0;
    const labels = [
      { id: 'rtt-label', anchor: 'start', x: 5, y: 10, text: `RTT: ${this.currentRTT > 0 ? Math.round(this.currentRTT) : 0}ms` },
      { id: 'jitter-label', anchor: 'start', x: 5, y: 23, text: `Jitter: ${this.currentJitter > 0 ? this.currentJitter.toFixed(1) : '0.0'}ms` },
      { id: 'interval-label', anchor: 'start', x: 5, y: 36, text: `Interval: ${this.currentInterval > 0 ? Math.round(this.currentInterval * 10) / 10 : 0}ms` },
      { id: 'sent-pps-label', anchor: 'end', x: right, y: 10, text: `Sent: ${stats.sentPPS || 0} pps` },
      { id: 'received-pps-label', anchor: 'end', x: right, y: 23, text: `Received: ${stats.receivedPPS || 0} pps` },
      { id: 'out-of-order-label', anchor: 'end', x: right, y: 36, text: `Out-of-Order: ${outOfOrder.toFixed(1)}%` },
    ];
    const display = this.running && this.showNetworkMetrics ? '' : 'none';
    for (const spec of labels) {
      const label = this.labelIn(group, spec.id, { class: 'network-metric-label', 'font-size': 10, 'font-weight': 600 });
      label.setAttribute('text-anchor', spec.anchor);
      label.setAttribute('x', spec.x);
      label.setAttribute('y', spec.y);
      let fill = 'var(--metric-text)';
      if (spec.id === 'out-of-order-label' && outOfOrder >= 5) fill = 'var(--lost-text)';
      else if (spec.id === 'out-of-order-label' && outOfOrder >= 1) fill = 'var(--warn-text)';
      label.setAttribute('fill', fill);
      label.style.display = display;
      label.textContent = spec.text;
    }
  }

  updateGraphVisuals() {
    this.updateYAxisMax();
    const { w, h } = this.currentLayout.graphSize;
    const paths = graphPaths(this.graphData, w, h, this.yAxisMin, CONFIG.yScale);
    this.elements.graphLine.setAttribute('d', paths.line);
    this.elements.graphArea.setAttribute('d', paths.area);
  }

  updateYAxisMax() {
    const range = axisRangeFor(Math.max(...this.graphData));
    if (range.min === this.yAxisMin && range.max === this.yAxisMax) return;
    this.yAxisMin = range.min;
    this.yAxisMax = range.max;
    this.rebuildGrid();
  }

  rebuildGrid() {
    const { gridLines, axisLabels } = this.elements;
    gridLines.replaceChildren();
    axisLabels.replaceChildren();
    const { w, h } = this.currentLayout.graphSize;
    const vertical = this.currentLayout.vertical;
    const texts = axisLabelTexts({ min: this.yAxisMin, max: this.yAxisMax }, vertical);
    for (let i = 0; i <= 4; i += 1) {
      const y = h - (i * h) / 4;
      svgElement('line', { class: 'grid-line', x1: 0, y1: y, x2: w, y2: y }, gridLines);
      if (vertical && i % 2 === 1) continue;
      const label = svgElement('text', { class: 'axis-label', x: -10, y, 'text-anchor': 'end', 'dominant-baseline': 'middle' }, axisLabels);
      label.textContent = texts.shift();
    }
    CONFIG.yScale = h / (this.yAxisMax - this.yAxisMin);
  }

  updateLayout() {
    const layout = this.portraitQuery.matches ? LAYOUTS.VERTICAL : LAYOUTS.HORIZONTAL;
    if (layout !== this.currentLayout) this.applyLayout(layout);
  }

  applyLayout(layout) {
    const el = this.elements;
    this.currentLayout = layout;
    el.svg.setAttribute('viewBox', layout.viewBox);
    el.clientGroup.setAttribute('transform', `translate(${layout.clientPos.x}, ${layout.clientPos.y})`);
    el.serverGroup.setAttribute('transform', `translate(${layout.serverPos.x}, ${layout.serverPos.y})`);
    el.pathC2S.setAttribute('d', layout.pathC2S);
    el.pathS2C.setAttribute('d', layout.pathS2C);
    el.graphGroup.setAttribute('transform', `translate(${layout.graphPos.x}, ${layout.graphPos.y})`);
    el.graphBg.setAttribute('width', layout.graphSize.w);
    el.graphBg.setAttribute('height', layout.graphSize.h);
    this.renderStats(layout);
    this.updateStatsUI();
    this.updateNetworkLabels();
    this.rebuildGrid();
    const { w, h } = layout.graphSize;
    el.watermark.setAttribute('x', w / 2);
    el.watermark.setAttribute('y', (h / (layout.vertical ? 1.45 : 1.6)).toFixed(2));
  }
}

// ---------------------------------------------------------------------------
// Test settings
// ---------------------------------------------------------------------------

export const ERROR_MESSAGES = {
  OUT_OF_RANGE: 'Value must be between {min} and {max}',
  POSITIVE_REQUIRED: 'Value must be greater than 0',
  PLATFORM_LIMIT: 'This value exceeds the platform limit of {max}',
  NAN_ERROR: 'Invalid input - not a number',
};

const isUnlimited = (value) => value === Infinity || value === 'Infinity';
const readWholeNumber = (value) => parseInt(String(value), 10);

export class InputValidator {
  static _error(key, params = {}) {
    const error = ERROR_MESSAGES[key].replace(/\{(\w+)\}/g, (placeholder, name) =>
      (name in params ? String(params[name]) : placeholder));
    return { valid: false, value: null, error };
  }

  static _valid(value) {
    return { valid: true, value, error: null };
  }

  static validatePacketInterval(value) {
    const interval = parseFloat(value);
    if (Number.isNaN(interval)) return InputValidator._error('NAN_ERROR');
    if (interval <= 0) return InputValidator._error('POSITIVE_REQUIRED');
    if (interval > 10000) return InputValidator._error('OUT_OF_RANGE', { min: 0, max: 10000 });
    return InputValidator._valid(interval);
  }

  static validatePacketSize(value, platform = 'web') {
    const size = readWholeNumber(value);
    if (Number.isNaN(size)) return InputValidator._error('NAN_ERROR');
    const max = platform === 'web' ? 1500 : 9000;
    if (size < 50 || size > max) return InputValidator._error('OUT_OF_RANGE', { min: 50, max });
    return InputValidator._valid(size);
  }

  static validatePacketCount(value, platform = 'web') {
    if (isUnlimited(value)) {
      return platform === 'web' ? InputValidator._error('PLATFORM_LIMIT', { max: '6000' }) : InputValidator._valid(Infinity);
    }
    const count = readWholeNumber(value);
    if (Number.isNaN(count)) return InputValidator._error('NAN_ERROR');
    if (count <= 0) return InputValidator._error('POSITIVE_REQUIRED');
    if (platform === 'web' && count > 6000) return InputValidator._error('PLATFORM_LIMIT', { max: 6000 });
    return InputValidator._valid(count);
  }

  static validateDuration(value, platform = 'web') {
    if (isUnlimited(value)) {
      return platform === 'web' ? InputValidator._error('PLATFORM_LIMIT', { max: '300 seconds' }) : InputValidator._valid(Infinity);
    }
    const duration = readWholeNumber(value);
    if (Number.isNaN(duration)) return InputValidator._error('NAN_ERROR');
    const max = platform === 'web' ? 300 : 3600;
    if (duration < 1 || duration > max) return InputValidator._error('OUT_OF_RANGE', { min: 1, max });
    return InputValidator._valid(duration);
  }

  static validateRealtimeWindow(value) {
    const seconds = readWholeNumber(value);
    if (Number.isNaN(seconds)) return InputValidator._error('NAN_ERROR');
    if (seconds < 5 || seconds > 60) return InputValidator._error('OUT_OF_RANGE', { min: 5, max: 60 });
    return InputValidator._valid(seconds);
  }

  static validateSettings(settings, platform = 'web') {
    const checks = [
      ['packetInterval', (v) => InputValidator.validatePacketInterval(v)],
      ['packetSize', (v) => InputValidator.validatePacketSize(v, platform)],
      ['packetCount', (v) => InputValidator.validatePacketCount(v, platform)],
      ['duration', (v) => InputValidator.validateDuration(v, platform)],
      ['realtimeWindow', (v) => InputValidator.validateRealtimeWindow(v)],
    ];
    const errors = [];
    for (const [key, validate] of checks) {
      if (settings[key] === undefined) continue;
      const result = validate(settings[key]);
      if (!result.valid) errors.push(`${key}: ${result.error}`);
    }
    return { valid: errors.length === 0, errors };
  }
}

// A missing page configuration counts as the public web service.
export const currentPlatform = () => pageWindow().TEST_CONFIG?.platform ?? 'web';

export function formatDuration(seconds) {
  if (!Number.isFinite(seconds)) return 'Unlimited';
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`.replace(' 0s', '');
}

export function buildPresets(testConfig) {
  const source = testConfig?.presets ?? {};
  const preset = (label, entry, [duration, packetCount, interval]) => ({
    label,
    duration: entry?.duration ?? duration,
    packetCount: entry?.packetCount ?? packetCount,
    interval: entry?.interval ?? interval,
  });
  return {
    quick: preset('QUICK', source.quick, [10, 200, 50]),
    default: preset('DEFAULT', source.default, [30, 1920, 15.625]),
    stress: preset('MAX', source.max, [300, 6000, 50]),
  };
}

export const PRESETS = buildPresets(pageWindow().TEST_CONFIG);

export const DEFAULT_SETTINGS = Object.freeze({
  version: SETTINGS_VERSION,
  preset: 'default',
  duration: 30,
  direction: 'both',
  packetInterval: 15.625,
  packetCount: 1920,
  packetSize: 100,
  autoInterval: true,
  showNetworkMetrics: false,
  calculationMode: null,
  realtimeWindow: 10,
});

export const testSettings = { ...DEFAULT_SETTINGS };

export const packetCountFor = (durationSeconds, intervalMs) => Math.ceil((durationSeconds * 1000) / intervalMs);

export const serializeSettings = (settings) => JSON.stringify(settings, (key, value) =>
  ((key === 'duration' || key === 'packetCount') && value === Infinity ? 'Infinity' : value));

// The stored record, or null when there is none or it must be discarded
// (`discard` is true then). Throws when the text is not JSON.
export function decodeStoredSettings(text, platform) {
  if (text === null) return { record: null, discard: false };
  const record = JSON.parse(text);
  if (record === null || typeof record !== 'object' || !(record.version >= SETTINGS_VERSION)) {
    return { record: null, discard: true };
  }
  for (const key of ['duration', 'packetCount']) {
    if (record[key] === 'Infinity') record[key] = Infinity;
  }
  if (!InputValidator.validateSettings(record, platform).valid) return { record: null, discard: true };
  return { record, discard: false };
}

export function sanitizeSettingsForPlatform(saved, platform = currentPlatform()) {
  const settings = { ...saved };
  if (platform === 'web') {
    if (settings.duration === Infinity || settings.duration > 300) settings.duration = 300;
    if (settings.packetCount === Infinity || settings.packetCount > 6000) settings.packetCount = 6000;
  }
  const maxSize = platform === 'web' ? 1500 : 9000;
  if (settings.packetSize > maxSize) settings.packetSize = maxSize;
  return settings;
}

// ---------------------------------------------------------------------------
// Errors and notices
// ---------------------------------------------------------------------------

export const ERROR_CATALOG = {
  CONNECTION_FAILED: {
    title: 'Connection Failed',
    message: 'Unable to establish WebRTC connection.',
    technicalHelp: 'WebRTC requires UDP traffic. Common ports: 3478 (STUN), 49152-65535 (media)',
  },
  CONNECTION_TIMEOUT: {
    title: 'Connection Timeout',
    message: 'Connection attempt timed out.',
    technicalHelp: 'ICE negotiation took longer than 30 seconds',
  },
  DATA_CHANNEL_ERROR: {
    title: 'Data Transfer Error',
    message: 'Lost connection during test.',
    technicalHelp: 'DataChannel failed due to network instability',
  },
};

const TOAST_VISIBLE_MS = 3000;
const TOAST_FADE_MS = 300;

// Drawn here rather than taken from an emoji font, which many systems lack.
const WARNING_ICON =
  '<svg viewBox="0 0 24 24" width="1em" height="1em" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M12 3.5 2.5 20.5h19z"/><path d="M12 10v4.5"/><circle cx="12" cy="17.6" r="0.4" fill="currentColor"/></svg>';

function htmlElement(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

export class ErrorHandler {
  static ERROR_CATALOG = ERROR_CATALOG;

  static mapErrorMessage(message) {
    const text = String(message ?? '').toLowerCase();
    if (text.includes('timeout')) return 'CONNECTION_TIMEOUT';
    if (text.includes('datachannel') || text.includes('data channel')) return 'DATA_CHANNEL_ERROR';
    return 'CONNECTION_FAILED';
  }

  static showError(errorType, technicalDetails = null, onRetry = null) {
    const key = errorType in ERROR_CATALOG ? errorType : 'CONNECTION_FAILED';
    const entry = ERROR_CATALOG[key];
    root.querySelector('#error-detail-modal')?.remove();

    const overlay = htmlElement('div', 'error-modal-overlay');
    overlay.id = 'error-detail-modal';
    const card = htmlElement('div', 'error-modal-compact');
    card.setAttribute('role', 'alertdialog');

    const header = htmlElement('div', 'error-modal-header');
    const icon = htmlElement('span', 'error-icon');
    icon.setAttribute('role', 'img');
    icon.setAttribute('aria-label', 'Warning');
    icon.innerHTML = WARNING_ICON;
    header.append(icon, htmlElement('h2', null, entry.title));
    card.append(header, htmlElement('p', 'error-modal-message', entry.message));

    if (entry.technicalHelp || technicalDetails) {
      const hint = htmlElement('div', 'error-modal-technical-hint', entry.technicalHelp || '');
      if (technicalDetails) hint.append(htmlElement('div', 'error-detail', String(technicalDetails)));
      card.append(hint);
    }

    const actions = htmlElement('div', 'error-modal-actions');
    if (onRetry) {
      const retry = htmlElement('button', 'error-btn error-btn-retry', 'Retry');
      retry.type = 'button';
      retry.addEventListener('click', () => onRetry());
      actions.append(retry);
    }
    const learnMore = htmlElement('a', 'error-btn error-btn-learn', 'Learn More');
    learnMore.href = `${PRODUCT_SITE_URL}/faq.php#${key}`;
    learnMore.target = '_blank';
    learnMore.rel = 'noopener';
    actions.append(learnMore);
    card.append(actions);

    overlay.append(card);
    root.append(overlay);
  }

  static showToast(message, type = 'info') {
    const toast = htmlElement('div', `error-toast error-toast-${type}`, String(message));
    toast.setAttribute('role', 'status');
    root.append(toast);
    setTimeout(() => {
      toast.classList.add('fade-out');
      setTimeout(() => toast.remove(), TOAST_FADE_MS);
    }, TOAST_VISIBLE_MS);
  }
}

// ---------------------------------------------------------------------------
// The page
// ---------------------------------------------------------------------------

export const testEngine = new TestEngine();
export const root = typeof document === 'undefined' ? null : document.getElementById('tessaly-root');
export let visualEngine = null;

let ui = null;

export function setCookie(name, value, days = 365) {
  const expires = new Date(Date.now() + days * 24 * 60 * 60 * 1000).toUTCString();
  document.cookie = `${name}=${encodeURIComponent(value)}; expires=${expires}; path=/; SameSite=Lax`;
}

export function getCookie(name) {
  try {
    let value = '';
    for (const part of document.cookie.split(';')) {
      const separator = part.indexOf('=');
      if (separator < 0) continue;
      if (part.slice(0, separator).trim() === name) value = decodeURIComponent(part.slice(separator + 1).trim());
    }
    return value;
  } catch {
    return '';
  }
}

export function getSystemTheme() {
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function getUrlParameter(name) {
  return new URLSearchParams(window.location.search).get(name) ?? '';
}

export function applyTheme(theme, silent = false) {
  const html = document.documentElement;
  html.setAttribute('data-theme', theme);
  html.classList.toggle('dark', theme === 'dark');
  ui.themeButton.textContent = theme === 'light' ? 'Dark' : 'Light';
  if (!silent) window.dispatchEvent(new CustomEvent('themeChanged', { detail: { theme } }));
}

export function initializeTheme() {
  const fromUrl = getUrlParameter('mode');
  let theme;
  if (fromUrl === 'dark' || fromUrl === 'light') theme = fromUrl;
  else theme = getCookie('mode') || getSystemTheme();
  applyTheme(theme);
}

function toggleTheme() {
  const theme = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
  applyTheme(theme);
  setCookie('mode', theme, 365);
}

export async function startTest() {
  const s = testSettings;
  ui.startOverlay.classList.add('hidden');
  await testEngine.startTest(s.packetCount, s.packetInterval, s.direction, s.duration, s.packetSize,
    s.autoInterval, s.calculationMode, s.realtimeWindow);
}

export function showSettings() {
  ui.settingsModal.classList.add('active');
}

export function hideSettings() {
  ui.settingsModal.classList.remove('active');
}

export function updatePacketCountDisplay() {
  const count = testSettings.packetCount;
  ui.countDisplay.textContent = count === Infinity ? '∞ Unlimited packets' : `${Number(count).toLocaleString()} packets`;
}

export function updateCalculationModeVisibility() {
  const { preset, duration } = testSettings;
  const shown = preset === 'stress' && (duration === Infinity || duration >= 300);
  ui.calculationModeGroup.classList.toggle('hidden', !shown);
  if (shown && testSettings.calculationMode === null) testSettings.calculationMode = 'realtime';
  if (!shown) testSettings.calculationMode = 'cumulative';
  for (const radio of ui.calculationModeRadios) radio.checked = radio.value === testSettings.calculationMode;
}

export function showFieldValidation(fieldId, validation) {
  const field = root.querySelector(`#${fieldId}`);
  if (!field) return;
  let message = ui.fieldMessages.get(field);
  if (validation.valid) {
    field.classList.remove('field-error');
    if (message) {
      message.classList.remove('visible');
      message.textContent = '';
    }
    return;
  }
  if (!message) {
    message = htmlElement('div', 'field-error-message');
    field.parentElement.appendChild(message);
    ui.fieldMessages.set(field, message);
  }
  field.classList.add('field-error');
  message.textContent = validation.error;
  message.classList.add('visible');
}

const clearFieldMark = (fieldId) => showFieldValidation(fieldId, { valid: true });

export function updateSaveButtonState() {
  const button = ui.startFromModal;
  const blocked = root.querySelector('.field-error') !== null;
  button.disabled = blocked;
  button.style.opacity = blocked ? '0.5' : '1';
  button.style.cursor = blocked ? 'not-allowed' : 'pointer';
  if (blocked) button.title = 'Please fix validation errors before starting test';
  else button.removeAttribute('title');
}

export function saveSettings() {
  try {
    window.localStorage.setItem(SETTINGS_STORAGE_KEY, serializeSettings(testSettings));
  } catch {
    ErrorHandler.showToast('Settings could not be saved. Your changes may be lost.', 'warning');
  }
}

export function loadSettings() {
  try {
    const storage = window.localStorage;
    const { record, discard } = decodeStoredSettings(storage.getItem(SETTINGS_STORAGE_KEY), currentPlatform());
    if (discard) storage.removeItem(SETTINGS_STORAGE_KEY);
    return record;
  } catch {
    ErrorHandler.showToast('Could not load saved settings. Using defaults.', 'warning');
    return null;
  }
}

function markOnly(buttons, chosen) {
  for (const button of buttons) button.classList.toggle('active', button === chosen);
}

function markPreset(key) {
  root.setAttribute('data-preset', key);
  markOnly(ui.presetButtons, ui.presetButtons.find((button) => button.dataset.preset === key));
}

function setDurationLabels(valueText, rightEndText) {
  ui.durationValue.textContent = valueText;
  ui.sliderEndLabel.textContent = rightEndText;
}

// The count follows duration and interval while the duration is finite.
function recountPackets() {
  if (Number.isFinite(testSettings.duration)) {
    testSettings.packetCount = packetCountFor(testSettings.duration, testSettings.packetInterval);
  }
  updatePacketCountDisplay();
}

function showInterval(value) {
  ui.intervalInput.value = String(value);
  clearFieldMark('packet-interval');
}

function applyPreset(key) {
  const preset = PRESETS[key];
  testSettings.preset = key;
  markPreset(key);
  testSettings.packetInterval = preset.interval;
  testSettings.calculationMode = null;
  if (currentPlatform() === 'self' && preset.duration === Infinity) {
    ui.slider.max = '3660';
    ui.slider.value = '3660';
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    setDurationLabels('Unlimited', 'Unlimited');
  } else {
    ui.slider.max = '300';
    ui.slider.value = String(preset.duration);
    testSettings.duration = preset.duration;
    testSettings.packetCount = preset.packetCount;
    setDurationLabels(formatDuration(preset.duration), '5m');
  }
  showInterval(preset.interval);
  updateSaveButtonState();
  updatePacketCountDisplay();
  updateCalculationModeVisibility();
  saveSettings();
}

const SLIDER_UNLIMITED = 3660;
const SELF_MAX_FINITE_DURATION = 3600;

function onSliderMoved() {
  const position = Number(ui.slider.value);
  const self = currentPlatform() === 'self';
  if (self && position >= SLIDER_UNLIMITED) {
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    setDurationLabels('Unlimited', 'Unlimited');
    updatePacketCountDisplay();
  } else {
    // Positions between the finite limit and the unlimited stop keep the limit.
    const duration = self ? Math.min(position, SELF_MAX_FINITE_DURATION) : position;
    testSettings.duration = duration;
    recountPackets();
    const top = Number(ui.slider.max);
    setDurationLabels(formatDuration(duration), top <= 300 ? '5m' : `${Math.floor(top / 60)}m`);
  }
  updateCalculationModeVisibility();
  saveSettings();
}

function onIntervalTyped() {
  testSettings.autoInterval = false;
  ui.autoCheckbox.checked = false;
  showFieldValidation('packet-interval', InputValidator.validatePacketInterval(ui.intervalInput.value));
  updateSaveButtonState();
}

function onIntervalCommitted() {
  const result = InputValidator.validatePacketInterval(ui.intervalInput.value);
  if (result.valid) {
    testSettings.packetInterval = result.value;
    showInterval(result.value);
    recountPackets();
    saveSettings();
  } else {
    showInterval(testSettings.packetInterval);
  }
  updateSaveButtonState();
}

function onAutoToggled() {
  testSettings.autoInterval = ui.autoCheckbox.checked;
  if (testSettings.autoInterval) {
    testSettings.packetInterval = PRESETS[testSettings.preset].interval;
    showInterval(testSettings.packetInterval);
    recountPackets();
    updateSaveButtonState();
  }
  saveSettings();
}

function onSizeTyped() {
  showFieldValidation('packet-size', InputValidator.validatePacketSize(ui.sizeInput.value, currentPlatform()));
  updateSaveButtonState();
}

function onSizeCommitted() {
  const result = InputValidator.validatePacketSize(ui.sizeInput.value, currentPlatform());
  // A size button already put this value in; its mark stays.
  if (result.valid && result.value === testSettings.packetSize) {
    ui.sizeInput.value = String(result.value);
  } else if (result.valid) {
    testSettings.packetSize = result.value;
    ui.sizeInput.value = String(result.value);
    markOnly(ui.sizeButtons, null);
    saveSettings();
  } else {
    ui.sizeInput.value = String(testSettings.packetSize);
  }
  clearFieldMark('packet-size');
  updateSaveButtonState();
}

function onSizeButton(button) {
  testSettings.packetSize = Number(button.dataset.size);
  ui.sizeInput.value = String(testSettings.packetSize);
  clearFieldMark('packet-size');
  markOnly(ui.sizeButtons, button);
  updateSaveButtonState();
  saveSettings();
}

function showSliderFor(duration) {
  if (duration === Infinity) {
    ui.slider.max = String(SLIDER_UNLIMITED);
    ui.slider.value = String(SLIDER_UNLIMITED);
    setDurationLabels('Unlimited', 'Unlimited');
    return;
  }
  const top = currentPlatform() === 'self' && duration > 300 ? SLIDER_UNLIMITED : 300;
  ui.slider.max = String(top);
  ui.slider.value = String(Math.min(duration, top));
  setDurationLabels(formatDuration(duration), top === SLIDER_UNLIMITED ? '60m' : '5m');
}

function showSizeFor(size) {
  ui.sizeInput.value = String(size);
  markOnly(ui.sizeButtons, ui.sizeButtons.find((button) => Number(button.dataset.size) === size) ?? null);
}

function checkRadio(radios, value) {
  for (const radio of radios) radio.checked = radio.value === value;
}

export function restoreSettings() {
  const saved = loadSettings();
  if (!saved) {
    markPreset(testSettings.preset);
    return;
  }
  Object.assign(testSettings, sanitizeSettingsForPlatform(saved));
  markPreset(testSettings.preset);
  checkRadio(ui.directionRadios, testSettings.direction);
  showSliderFor(testSettings.duration);
  ui.intervalInput.value = String(testSettings.packetInterval);
  ui.autoCheckbox.checked = testSettings.autoInterval !== false;
  ui.metricsCheckbox.checked = Boolean(testSettings.showNetworkMetrics);
  visualEngine.setShowNetworkMetrics(ui.metricsCheckbox.checked);
  updatePacketCountDisplay();
  showSizeFor(testSettings.packetSize);
  if (testSettings.calculationMode) checkRadio(ui.calculationModeRadios, testSettings.calculationMode);
  updateCalculationModeVisibility();
}

function resetSettings() {
  if (!window.confirm('Reset all settings to defaults?')) return;
  try {
    window.localStorage.removeItem(SETTINGS_STORAGE_KEY);
  } catch {
    // Nothing stored is as good as removed.
  }
  for (const key of Object.keys(testSettings)) delete testSettings[key];
  Object.assign(testSettings, DEFAULT_SETTINGS);
  markPreset('default');
  checkRadio(ui.directionRadios, 'both');
  ui.slider.max = '300';
  ui.slider.value = '30';
  setDurationLabels('30s', '5m');
  ui.intervalInput.value = '15.625';
  ui.autoCheckbox.checked = true;
  updatePacketCountDisplay();
  ui.sizeInput.value = '100';
  markOnly(ui.sizeButtons, null);
  ui.metricsCheckbox.checked = false;
  visualEngine.setShowNetworkMetrics(false);
  checkRadio(ui.calculationModeRadios, null);
  clearFieldMark('packet-interval');
  clearFieldMark('packet-size');
  updateSaveButtonState();
  updateCalculationModeVisibility();
}

function lookUpElements() {
  const find = (selector) => root.querySelector(selector);
  const findAll = (selector) => [...root.querySelectorAll(selector)];
  const sliderLabels = findAll('.slider-labels span');
  return {
    startOverlay: find('#start-overlay'),
    themeButton: find('#theme-btn'),
    testButton: find('#btn-test'),
    settingsButton: find('#btn-settings'),
    settingsModal: find('#settings-modal'),
    closeSettings: find('#close-settings'),
    presetButtons: findAll('.preset-btn'),
    directionRadios: findAll('input[name="direction"]'),
    slider: find('#duration-slider'),
    durationValue: find('#duration-value'),
    sliderEndLabel: sliderLabels[sliderLabels.length - 1],
    calculationModeGroup: find('#calculation-mode-group'),
    calculationModeRadios: findAll('input[name="calculation-mode"]'),
    intervalInput: find('#packet-interval'),
    autoCheckbox: find('#auto-interval'),
    metricsCheckbox: find('#show-network-metrics'),
    countDisplay: find('#packet-count-display'),
    sizeInput: find('#packet-size'),
    sizeButtons: findAll('.size-preset-btn'),
    resetButton: find('#reset-settings'),
    startFromModal: find('#start-test-from-modal'),
    fieldMessages: new Map(),
  };
}

function subscribeStage() {
  const stage = visualEngine;
  testEngine.on('test:started', (data) => stage.onTestStarted(data));
  testEngine.on('metrics:update', (stats) => stage.onMetricsUpdate(stats));
  testEngine.on('packet:sent', (data) => stage.onPacketSent(data));
  testEngine.on('packet:received', (data) => stage.onPacketReceived(data));
  testEngine.on('loss-tracking:ready', () => stage.onLossTrackingReady());
  testEngine.on('test:completed', (data) => stage.onTestCompleted(data));
  testEngine.on('test:disconnected', (data) => stage.onDisconnected(data));
  testEngine.on('test:reconnected', (data) => stage.onReconnected(data));
  testEngine.on('test:error', ({ message }) =>
    ErrorHandler.showError(ErrorHandler.mapErrorMessage(message), message, () => window.location.reload()));
}

function wireControls() {
  ui.themeButton.addEventListener('click', toggleTheme);
  window.addEventListener('themeChanged', (event) => {
    const theme = event.detail?.theme;
    if (theme && theme !== document.documentElement.getAttribute('data-theme')) applyTheme(theme, true);
  });
  ui.testButton.addEventListener('click', () => startTest());
  ui.settingsButton.addEventListener('click', showSettings);
  ui.closeSettings.addEventListener('click', hideSettings);
  ui.settingsModal.addEventListener('click', (event) => {
    if (event.target === ui.settingsModal) hideSettings();
  });
  ui.startFromModal.addEventListener('click', () => {
    hideSettings();
    startTest();
  });
  // Pressing a button that fills a field must not blur that field first: the
  // blur would clear an error mark and shift the layout under the pointer.
  for (const button of [...ui.presetButtons, ...ui.sizeButtons]) {
    button.addEventListener('mousedown', (event) => event.preventDefault());
  }
  for (const button of ui.presetButtons) button.addEventListener('click', () => applyPreset(button.dataset.preset));
  for (const radio of ui.directionRadios) {
    radio.addEventListener('change', () => {
      testSettings.direction = radio.value;
      saveSettings();
    });
  }
  for (const radio of ui.calculationModeRadios) {
    radio.addEventListener('change', () => {
      testSettings.calculationMode = radio.value;
      saveSettings();
    });
  }
  ui.slider.addEventListener('input', onSliderMoved);
  ui.intervalInput.addEventListener('input', onIntervalTyped);
  ui.intervalInput.addEventListener('change', onIntervalCommitted);
  ui.autoCheckbox.addEventListener('change', onAutoToggled);
  ui.metricsCheckbox.addEventListener('change', () => {
    testSettings.showNetworkMetrics = ui.metricsCheckbox.checked;
    visualEngine.setShowNetworkMetrics(testSettings.showNetworkMetrics);
    saveSettings();
  });
  ui.sizeInput.addEventListener('input', onSizeTyped);
  ui.sizeInput.addEventListener('change', onSizeCommitted);
  for (const button of ui.sizeButtons) button.addEventListener('click', () => onSizeButton(button));
  ui.resetButton.addEventListener('click', resetSettings);
  window.addEventListener('beforeunload', () => testEngine.cleanup());
}

function limitToWebPlatform() {
  ui.sizeInput.max = '1500';
  if (Number(ui.sizeInput.value) > 1500) {
    ui.sizeInput.value = '1500';
    testSettings.packetSize = 1500;
  }
  ui.sizeButtons.find((button) => button.dataset.size === '9000')?.classList.add('hidden');
}

function startPage() {
  visualEngine = new VisualizationEngine(root);
  ui = lookUpElements();
  subscribeStage();
  wireControls();
  initializeTheme();
  restoreSettings();
  ui.testButton.textContent = 'TEST PACKET LOSS';
  updatePacketCountDisplay();
  if (currentPlatform() === 'web') limitToWebPlatform();
}

if (root) startPage();
