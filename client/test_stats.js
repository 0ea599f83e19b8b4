// The engine's record of a test and the loss arithmetic over it; the stage
// starts from the same empty record.

export const freshStats = () => ({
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
  // How late the page runs when it is late for most round trips, in ms; 0 while it keeps time.
  pageLateMs: 0,
  // Set at the end of a counted test that sent fewer probes than it announced.
  shortfall: null,
});

export const freshBaseline = () => ({ sent: 0, received: 0, serverRxCount: 0, priorC2SLost: 0, priorS2CLost: 0 });
// Probes sent and answered before the current connection, and the losses carried over from them.
export const freshConnectionStart = () => ({ sent: 0, received: 0, priorC2SLost: 0, priorS2CLost: 0 });

// Losses in each direction over a stretch in which deltaSent probes went out,
// the server counted deltaServer of them and deltaReceived answers came back,
// inFlight probes still having time to be answered.
export function lossOver(deltaSent, deltaServer, deltaReceived, inFlight) {
  const c2s = Math.max(0, deltaSent - deltaServer - inFlight);
  const s2c = Math.max(0, deltaServer - deltaReceived);
  let c2sRate = 0;
  let s2cRate = 0;
  if (deltaSent > 0) {
    c2sRate = c2s / deltaSent;
    s2cRate = deltaServer > 0 ? s2c / deltaServer : 0;
  }
  const total = deltaSent > 0 ? Math.min(100, (100 * (c2s + s2c)) / deltaSent) : 0;
  return { c2s, s2c, c2sRate, s2cRate, total };
}

export function showLossShares(stats, loss) {
  stats.c2sLossPercent = Math.min(100, 100 * loss.c2sRate);
  stats.s2cLossPercent = Math.min(100, 100 * loss.s2cRate);
  stats.currentLoss = loss.total;
}
