// The stage: client and server, the packets between them, the statistics
// boxes and the loss graph, drawn from the engine's events.
import { mean, pushBounded } from './numbers.js';
import { CONFIG, LAYOUTS } from './stage_layout.js';
import {
  axisLabelTexts, axisRangeFor, formatLossPercent, graphPaths, jitterText, realPacketsPerVisualFor, resultsSummary, rttText,
  shortfallText,
} from './stage_math.js';
import { Packet } from './stage_packets.js';
import { svgElement } from './svg.js';
import { freshTestMode, testModeOf } from './test_mode.js';
import { freshStats } from './test_stats.js';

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

const gatedLoss = (stats, percent) => ((stats.sent || 0) >= MIN_SENT_FOR_LOSS ? percent || 0 : 0);

const meanOfLast = (values, count) => mean(values.slice(-count));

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
      summary: find('results-summary'),
    };

    this.running = false;
    this.testCompleted = false;
    this.tabVisible = true;
    Object.assign(this, freshTestMode());
    this.currentLayout = LAYOUTS.HORIZONTAL;
    this.stats = freshStats();
    this.currentRTT = 0;
    this.currentJitter = 0;
    this.currentInterval = 0;
    this.showNetworkMetrics = false;
    this.yAxisMin = -5;
    this.yAxisMax = 5;
    this.MAX_METRICS_BUFFER_SIZE = 1000;
    this.lastGraphUpdate = 0;
    this.realPacketsPerVisual = 1;
    this.animationInterval = null;
    this.resetRun();

    this.reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
    this.followMotionPreference();
    this.reducedMotion.addEventListener('change', () => this.followMotionPreference());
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

  // Without motion the icons keep still and no packets travel; the figures
  // and the graph tell the same.
  followMotionPreference() {
    if (this.reducedMotion.matches) this.elements.svg.pauseAnimations();
    else this.elements.svg.unpauseAnimations();
  }

  showsDirection(type) {
    return this.direction === 'both' || this.direction === type;
  }

  // ---- engine events ----

  onTestStarted(data) {
    this.running = true;
    this.testCompleted = false;
    Object.assign(this, testModeOf(data));
    for (const packet of this.packets) packet.el.remove();
    for (const particle of this.particles) particle.el.remove();
    this.resetRun();
    this.elements.summary.textContent = '';
    this.updateShortfallNote();
    this.updateVisualScaling(data.interval ?? 20);
    this.startAnimationLoop();
  }

  // What a test's run has put on the stage and counted so far.
  resetRun() {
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
    this.updateShortfallNote();
    this.elements.summary.textContent = resultsSummary({
      direction: this.direction, ...this.shownFigures(), rtt: this.currentRTT, jitter: this.currentJitter,
      pageLateMs: data?.pageLateMs, shortfall: data?.shortfall,
    });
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
        if (this.running && !this.reducedMotion.matches) {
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

  // What the boxes and the directional labels show, all from the last record
  // so that they agree with each other; only the graph is smoothed.
  shownFigures() {
    const stats = this.stats;
    const realtime = this.isRealtime();
    const live = this.running && !this.testCompleted;
    const shown = (value) => (live && value < 0.01 ? 0 : value || 0);
    const c2s = shown(gatedLoss(stats, stats.c2sLossPercent));
    const s2c = shown(gatedLoss(stats, stats.s2cLossPercent));
    let figures;
    if (this.direction === 'c2s') {
      figures = { total: c2s, sent: realtime ? stats.windowSent : stats.sent, lost: realtime ? stats.windowC2SLost : stats.c2sLost };
    } else if (this.direction === 's2c') {
      figures = {
        total: s2c, sent: realtime ? stats.windowServerRx : stats.serverRxCount, lost: realtime ? stats.windowS2CLost : stats.s2cLost,
      };
    } else {
      figures = {
        total: shown(stats.currentLoss), sent: realtime ? stats.windowSent : stats.sent, lost: realtime ? stats.windowLost : stats.lost,
      };
    }
    return { ...figures, sent: figures.sent || 0, lost: figures.lost || 0, c2s, s2c };
  }

  updateStatsUI() {
    const { total, sent, lost, c2s, s2c } = this.shownFigures();
    const find = (id) => this.elements.statsGroup.querySelector(`#svg-stat-${id}`);
    const sentText = find('sent');
    const lossText = find('loss');
    const lostText = find('lost');
    if (sentText) sentText.textContent = String(sent);
    if (lostText) lostText.textContent = String(lost);
    if (lossText) {
      lossText.textContent = formatLossPercent(total);
      lossText.setAttribute('fill', total > 20 ? 'var(--lost-text)' : 'var(--text-color)');
    }
    this.updateDirectionalLossLabels(c2s, s2c);
  }

  labelIn(group, id, attributes) {
    let label = group.querySelector(`#${id}`);
    if (!label) label = svgElement('text', { id, ...attributes }, group);
    return label;
  }

  updateDirectionalLossLabels(c2sLoss, s2cLoss) {
    const vertical = this.currentLayout.vertical;
    const display = this.direction === 'both' ? '' : 'none';
    const entries = [
      { group: this.elements.clientGroup, id: 'c2s-loss-label', arrow: '↑', value: c2sLoss, colour: 'var(--sent-text)', y: vertical ? 65 : -40 },
      { group: this.elements.serverGroup, id: 's2c-loss-label', arrow: '↓', value: s2cLoss, colour: 'var(--steady-text)', y: vertical ? -35 : -40 },
    ];
    for (const entry of entries) {
      const label = this.labelIn(entry.group, entry.id, {
        class: 'directional-loss-label', 'text-anchor': 'middle', 'font-size': 11, 'font-weight': 'bold', x: 0,
      });
      label.setAttribute('y', entry.y);
      label.setAttribute('fill', entry.value > 20 ? 'var(--lost-text)' : entry.colour);
      label.style.display = display;
      label.textContent = `${entry.arrow} ${entry.value.toFixed(1)}%`;
    }
  }

  updateNetworkLabels() {
    const group = this.elements.graphGroup;
    const stats = this.stats;
    const right = this.currentLayout.graphSize.w - 5;
    const outOfOrder = stats.outOfOrderPercent || 0;
    const labels = [
      { id: 'rtt-label', anchor: 'start', x: 5, y: 10, text: rttText(this.currentRTT, stats.pageLateMs) },
      { id: 'jitter-label', anchor: 'start', x: 5, y: 23, text: jitterText(this.currentJitter, stats.pageLateMs) },
      { id: 'interval-label', anchor: 'start', x: 5, y: 36, text: `Interval: ${this.currentInterval > 0 ? Math.round(this.currentInterval * 10) / 10 : 0}ms` },
      { id: 'sent-pps-label', anchor: 'end', x: right, y: 10, text: `Sent: ${stats.sentPPS || 0} pps` },
      { id: 'received-pps-label', anchor: 'end', x: right, y: 23, text: `Received: ${stats.receivedPPS || 0} pps` },
      { id: 'out-of-order-label', anchor: 'end', x: right, y: 36, text: `Out-of-Order: ${outOfOrder.toFixed(1)}%` },
    ];
    const display = this.running && this.showNetworkMetrics ? '' : 'none';
    for (const spec of labels) {
      const label = this.labelIn(group, spec.id, { class: 'network-metric-label', 'font-weight': 600 });
      label.setAttribute('font-size', this.currentLayout.metricFontSize);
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

  // Under the graph, once a counted test has ended short of its count.
  updateShortfallNote() {
    const { w, h } = this.currentLayout.graphSize;
    const note = this.labelIn(this.elements.graphGroup, 'shortfall-note', {
      class: 'shortfall-note', 'text-anchor': 'middle', 'font-weight': 600, fill: 'var(--warn-text)',
    });
    note.setAttribute('font-size', this.currentLayout.metricFontSize + 1);
    note.setAttribute('x', w / 2);
    note.setAttribute('y', h - 8);
    note.textContent = this.testCompleted ? shortfallText(this.stats.shortfall) : '';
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
    this.updateShortfallNote();
    this.rebuildGrid();
    const { w, h } = layout.graphSize;
    el.watermark.setAttribute('x', w / 2);
    el.watermark.setAttribute('y', (h / (layout.vertical ? 1.45 : 1.6)).toFixed(2));
  }
}
