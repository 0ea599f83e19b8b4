// The engine's figures: round-trip time, jitter and the answer timeout, loss
// in each direction (cumulative or over the realtime window), rates and
// reordering, and where the loss of this test and of this connection counts from.
import { clamp, mean, pushBounded } from '../numbers.js';
import { RecentSamples } from './recent_samples.js';
import { SettledProbes } from './settled_probes.js';
import { freshBaseline, freshConnectionStart, lossOver, showLossShares } from '../test_stats.js';
import { EnginePart } from './part.js';

export const STATS_TICK_MS = 200;
const RTT_GAIN = 0.125;
const RTT_VARIANCE_GAIN = 0.25;
const JITTER_GAIN = 1 / 16;
// A round trip measured while the page ran later than this holds the page's
// own delay beside the network's.
const ON_TIME_MS = 1;
// The page's lateness is judged over this many of the latest round trips.
const LATENESS_SAMPLES = 20;

export class Figures extends EnginePart {
  constructor(engine) {
    super(engine);
    this.ppsWindow = 1000;
    this.SMA_WINDOW_SIZE = 5;
    this.BOOTSTRAP_PACKETS = 10;
    this.BOOTSTRAP_TIMEOUT = 5000;
    this.MIN_TIMEOUT = 1000;
    this.outOfOrderHistory = [];
    this.baselineStats = freshBaseline();
  }

  toIdle() {
    this.statsHistory = [];
  }

  resetMeasurement() {
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = 0;
    this.lastReceivedCount = 0;
    this.ppsHistory = { sent: [], received: [] };
    this.smoothedRTT = null;
    this.rttVariance = 0;
    this.rttSampleCount = 0;
    this.lastRTT = null;
    this.shownRTT = null;
    this.latenessHistory = [];
    this.rttHistory = [];
    this.recentRTTs = new RecentSamples(this.engine.realtimeWindowMs);
    this.jitterHistory = [];
    this.displayRTT = 0;
    this.displayJitter = 0;
    this.lossTrackingReady = false;
    this.settledProbes = new SettledProbes(0, 0);
    this.connectionStart = freshConnectionStart();
  }

  // A round trip of `sample` ms, measured while the page ran `lateness` ms
  // behind itself. The answer timeout follows every sample, since an answer
  // counts as lost only once the page could have seen it. The figures shown
  // are the network's: they leave out samples the page's own delay is part
  // of, unless the page is late for most of them, and then `pageLateMs` says
  // by how much.
  updateRTT(sample, lateness = 0) {
    const stats = this.engine.stats;
    this.rttSampleCount += 1;
    if (this.smoothedRTT === null) {
      this.smoothedRTT = sample;
      this.rttVariance = sample / 2;
    } else {
      this.rttVariance = (1 - RTT_VARIANCE_GAIN) * this.rttVariance + RTT_VARIANCE_GAIN * Math.abs(sample - this.smoothedRTT);
      this.smoothedRTT = (1 - RTT_GAIN) * this.smoothedRTT + RTT_GAIN * sample;
    }
    pushBounded(this.latenessHistory, lateness, LATENESS_SAMPLES);
    const late = this.latenessHistory.filter((value) => value > ON_TIME_MS);
    // By how much: the page's mean delay, the round trips' share of it.
    stats.pageLateMs = late.length * 2 > this.latenessHistory.length ? mean(this.latenessHistory) : 0;
    if (lateness <= ON_TIME_MS || stats.pageLateMs > 0) this.showRTT(sample);

    if (this.rttSampleCount === this.BOOTSTRAP_PACKETS) this.engine.autoInterval.afterBootstrap();
  }

  // The figures shown and the automatic interval's round trips.
  showRTT(sample) {
    const stats = this.engine.stats;
    if (this.lastRTT !== null) {
      stats.jitter += (Math.abs(sample - this.lastRTT) - stats.jitter) * JITTER_GAIN;
    }
    this.lastRTT = sample;
    this.shownRTT = this.shownRTT === null ? sample : (1 - RTT_GAIN) * this.shownRTT + RTT_GAIN * sample;
    this.recentRTTs.add(Date.now(), sample);
    pushBounded(this.rttHistory, this.shownRTT, this.SMA_WINDOW_SIZE);
    pushBounded(this.jitterHistory, stats.jitter, this.SMA_WINDOW_SIZE);
    this.displayRTT = this.calculateSMA(this.rttHistory);
    this.displayJitter = this.calculateSMA(this.jitterHistory);
  }

  calculateSMA(values) {
    return mean(values);
  }

  // The median of the realtime window's round trips, null before the first.
  medianRTT() {
    return this.recentRTTs.median();
  }

  getAdaptiveTimeout() {
    if (this.rttSampleCount < this.BOOTSTRAP_PACKETS) return this.BOOTSTRAP_TIMEOUT;
    return clamp(this.smoothedRTT + 4 * this.rttVariance, this.MIN_TIMEOUT, this.BOOTSTRAP_TIMEOUT);
  }

  enableLossTracking() {
    if (this.lossTrackingReady) return;
    this.lossTrackingReady = true;
    this.countLossFromHere(0, 0);
    this.engine.emit('loss-tracking:ready');
  }

  // A new connection of a test that had its first round trips tracks loss at once.
  resumeLossTracking() {
    if (this.rttSampleCount < this.BOOTSTRAP_PACKETS) return;
    this.lossTrackingReady = true;
    this.engine.emit('loss-tracking:ready');
  }

  // Loss counts from the probes sent so far on; what was lost before is carried over.
  countLossFromHere(priorC2SLost, priorS2CLost) {
    const { stats, answers } = this.engine;
    this.baselineStats = {
      sent: stats.sent,
      received: stats.received,
      serverRxCount: answers.serverRxCount,
      priorC2SLost,
      priorS2CLost,
    };
    this.settledProbes = new SettledProbes(stats.sent, answers.serverRxCount);
    this.statsHistory = [];
    this.outOfOrderHistory = [];
  }

  // A new connection of the same test, with the answers of the old one
  // forgotten: its rates start afresh, and its loss counts from here with
  // what the earlier ones lost carried over.
  startConnection() {
    const stats = this.engine.stats;
    Object.assign(stats, { c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 });
    Object.assign(stats, { outOfOrder: 0, outOfOrderPercent: 0, sentPPS: 0, receivedPPS: 0 });
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = stats.sent;
    this.lastReceivedCount = stats.received;
    this.ppsHistory = { sent: [], received: [] };
    this.countLossFromHere(stats.c2sLost, stats.s2cLost);
    this.connectionStart = {
      sent: stats.sent, received: stats.received, priorC2SLost: stats.c2sLost, priorS2CLost: stats.s2cLost,
    };
  }

  // An answer of a realtime test, with the server's count it carries.
  noteSettledAnswer(seq, serverCount) {
    this.settledProbes.noteAnswer(seq, serverCount);
  }

  countOutOfOrder(now, seq) {
    this.engine.stats.outOfOrder += 1;
    if (this.engine.isRealtime()) this.outOfOrderHistory.push({ timestamp: now, seq });
  }

  // How long an unanswered probe may still be on its way. Once the test is
  // over nothing is in flight any more.
  inFlightTimeout() {
    return this.engine.testRunning ? this.getAdaptiveTimeout() : 0;
  }

  calculateLossStats() {
    const { stats, answers } = this.engine;
    if (!this.lossTrackingReady) {
      Object.assign(stats, { c2sLost: 0, s2cLost: 0, lost: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 });
      return;
    }
    if (this.engine.isRealtime()) {
      this.calculateRealtimeLoss();
      return;
    }
    const base = this.baselineStats;
    const deltaSent = stats.sent - base.sent;
    const deltaServer = answers.serverRxCount - base.serverRxCount;
    const deltaReceived = stats.received - base.received;
    const { inFlight } = answers.unansweredProbes(base.sent, Date.now(), this.inFlightTimeout());
    const loss = lossOver(deltaSent, deltaServer, deltaReceived, inFlight);
    // The warm-up before the baseline is charged at the measured rates.
    stats.c2sLost = loss.c2s + Math.round(base.sent * loss.c2sRate);
    stats.s2cLost = loss.s2c + Math.round(base.serverRxCount * loss.s2cRate);
    stats.lost = stats.c2sLost + stats.s2cLost;
    showLossShares(stats, loss);
    stats.serverRxCount = answers.serverRxCount;
  }

  trimHistory(now) {
    const windowStart = now - this.engine.realtimeWindowMs;
    this.statsHistory = this.statsHistory.filter((snapshot) => snapshot.timestamp >= windowStart);
    this.outOfOrderHistory = this.outOfOrderHistory.filter((entry) => entry.timestamp >= windowStart);
  }

  // The window compares two snapshots of the settled probes (see
  // settled_probes.js), each counted from the baseline: the probes between
  // their boundaries make up the shares of the two directions. Probes whose
  // fate cannot be told yet count in the window's total loss only. The totals
  // are those of the whole test as the counts stand now: a probe the server
  // counts late, or an answer that comes late, takes back the loss it was
  // charged while it seemed lost.
  calculateRealtimeLoss() {
    const { stats, answers } = this.engine;
    const now = Date.now();
    this.engine.autoInterval.recheckIfDue(now);
    const base = this.baselineStats;
    const { inFlight, untoldLate, untoldLateInWindow } = answers.unansweredProbes(base.sent, now, this.inFlightTimeout());
    const timeout = this.inFlightTimeout();
    const settled = this.settledProbes;
    settled.advance(stats.sent, (seq) => {
      const record = answers.packets[seq];
      return !record || now - record.sent >= timeout;
    });
    this.statsHistory.push({
      timestamp: now,
      sent: settled.boundary + 1 - base.sent,
      received: settled.received,
      serverRxCount: settled.serverCount - base.serverRxCount,
    });
    this.trimHistory(now);
    stats.outOfOrder = this.outOfOrderHistory.length;
    this.calculateOutOfOrderStats();

    // Probes whose fate cannot yet be told are charged to neither direction.
    const total = lossOver(stats.sent - base.sent, answers.serverRxCount - base.serverRxCount,
      stats.received - base.received, inFlight + untoldLate);
    stats.c2sLost = total.c2s + base.priorC2SLost;
    stats.s2cLost = total.s2c + base.priorS2CLost;
    stats.lost = stats.c2sLost + stats.s2cLost;
    stats.serverRxCount = answers.serverRxCount;

    if (this.statsHistory.length < 2) {
      Object.assign(stats, { c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 });
      Object.assign(stats, { windowSent: 0, windowServerRx: 0, windowLost: 0, windowC2SLost: 0, windowS2CLost: 0 });
      return;
    }
    const oldest = this.statsHistory[0];
    const newest = this.statsHistory[this.statsHistory.length - 1];
    const told = newest.sent - oldest.sent;
    const windowServerRx = newest.serverRxCount - oldest.serverRxCount;
    const loss = lossOver(told, windowServerRx, newest.received - oldest.received, 0);
    stats.windowSent = told + untoldLateInWindow;
    stats.windowServerRx = windowServerRx;
    stats.windowLost = loss.c2s + loss.s2c + untoldLateInWindow;
    stats.windowC2SLost = loss.c2s;
    stats.windowS2CLost = loss.s2c;
    showLossShares(stats, loss);
    stats.currentLoss = stats.windowSent > 0 ? Math.min(100, (100 * stats.windowLost) / stats.windowSent) : 0;
  }

  // Rates and the reordering share stop changing once sending has ended.
  ratesFrozen() {
    return !this.engine.testRunning || this.engine.sending.sendingComplete;
  }

  calculatePPS() {
    if (this.ratesFrozen()) return;
    const now = Date.now();
    const elapsed = now - this.lastPPSUpdate;
    if (elapsed < this.ppsWindow) return;
    const stats = this.engine.stats;
    const perSecond = (count) => Math.round((count / elapsed) * 1000);
    pushBounded(this.ppsHistory.sent, perSecond(stats.sent - this.lastSentCount), this.SMA_WINDOW_SIZE);
    pushBounded(this.ppsHistory.received, perSecond(stats.received - this.lastReceivedCount), this.SMA_WINDOW_SIZE);
    stats.sentPPS = Math.round(mean(this.ppsHistory.sent));
    stats.receivedPPS = Math.round(mean(this.ppsHistory.received));
    this.lastPPSUpdate = now;
    this.lastSentCount = stats.sent;
    this.lastReceivedCount = stats.received;
  }

  calculateOutOfOrderStats() {
    if (this.ratesFrozen()) return;
    const stats = this.engine.stats;
    if (this.engine.isRealtime()) {
      const history = this.statsHistory;
      const receivedInWindow = history.length < 2 ? 0 : history[history.length - 1].received - history[0].received;
      stats.outOfOrderPercent = receivedInWindow > 0 ? (stats.outOfOrder / receivedInWindow) * 100 : 0;
    } else {
      stats.outOfOrderPercent = stats.received > 0 ? (stats.outOfOrder / stats.received) * 100 : 0;
    }
  }

  // Once the test is over every probe without an answer is lost, and the
  // server's last count tells the two directions apart. The warm-up needs no
  // estimate any more: its probes are settled like all others.
  calculateFinalLoss() {
    this.calculateLossStats();
    const stats = this.engine.stats;
    const { sent, server, c2s, s2c } = this.settleConnection();
    stats.serverRxCount = this.engine.answers.serverRxCount;
    // The realtime percentages stay those of the window.
    if (this.engine.isRealtime()) return;
    stats.c2sLossPercent = sent > 0 ? Math.min(100, (100 * c2s) / sent) : 0;
    stats.s2cLossPercent = server > 0 ? Math.min(100, (100 * s2c) / server) : 0;
    stats.currentLoss = sent > 0 ? Math.min(100, (100 * (c2s + s2c)) / sent) : 0;
  }

  // The totals once no more answers can come on this connection: every probe
  // sent on it without an answer is lost. Returns this connection's share.
  settleConnection() {
    const stats = this.engine.stats;
    const start = this.connectionStart;
    const sent = stats.sent - start.sent;
    const received = stats.received - start.received;
    // A count outside what was sent and answered cannot be right; held inside,
    // the two losses still add up to the probes without an answer.
    const server = clamp(this.engine.answers.serverRxCount, received, sent);
    const c2s = sent - server;
    const s2c = server - received;
    stats.c2sLost = start.priorC2SLost + c2s;
    stats.s2cLost = start.priorS2CLost + s2c;
    stats.lost = stats.c2sLost + stats.s2cLost;
    return { sent, server, c2s, s2c };
  }
}
