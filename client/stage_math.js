// The stage's figures that need no DOM: axis range and labels, the graph's
// paths, loss texts and how many lost probes one loss animation stands for.

const VISUAL_LOSS_WINDOW_MS = 300;

// At most one decimal, without a trailing ".0": 0, 2.5, 3.
export const formatLossPercent = (value) => `${Math.round(value * 10) / 10}%`;

// A page that runs late for most answers (a slow or busy device) measures
// its own delay with the network's: the figures then say by how much.
const busyNote = (pageLateMs) => (pageLateMs > 0 ? ` (device busy, +${Math.round(pageLateMs)}ms)` : '');

export const rttText = (ms, pageLateMs = 0) => `RTT: ${ms > 0 ? Math.round(ms) : 0}ms${busyNote(pageLateMs)}`;
export const jitterText = (ms, pageLateMs = 0) => `Jitter: ${ms > 0 ? ms.toFixed(1) : '0.0'}ms${pageLateMs > 0 ? ' (device busy)' : ''}`;

const SHORTFALL_REASONS = {
  paused: ({ pausedSeconds }) => `page paused ${pausedSeconds.toFixed(1)}s`,
  interval: ({ interval }) => `interval moved to ${Math.round(interval * 10) / 10}ms`,
  buffer: () => 'send buffer full',
  time: () => 'time limit reached',
  rate: ({ perSecond, askedPerSecond }) => `device kept ${perSecond} of ${askedPerSecond} pps`,
};

// A counted test that sent fewer probes than it announced, and why; empty
// when it sent them all. The figures are those of the probes sent.
export const shortfallText = (shortfall) =>
  (shortfall ? `Sent ${shortfall.sent} of ${shortfall.announced}: ${SHORTFALL_REASONS[shortfall.reason](shortfall)}` : '');

// The final figures in the stage's own words, for a screen reader: the stage
// itself is one image.
export function resultsSummary({ direction, sent, total, lost, c2s, s2c, rtt, jitter, pageLateMs, shortfall }) {
  const parts = ['Test complete.', `Sent: ${sent}.`, `Total Loss: ${formatLossPercent(total)}.`, `Lost: ${lost}.`];
  if (direction === 'both') parts.push(`Client to Server: ${c2s.toFixed(1)}%.`, `Server to Client: ${s2c.toFixed(1)}%.`);
  parts.push(`${rttText(rtt, pageLateMs)}.`, `${jitterText(jitter, pageLateMs)}.`);
  if (shortfall) parts.push(`${shortfallText(shortfall)}.`);
  return parts.join(' ');
}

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
