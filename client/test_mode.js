// What a test measures and how it counts, read the same way by the engine
// from startTest's arguments and by the stage from test:started: the
// direction shown, the calculation mode and the realtime window.

export const freshTestMode = () => ({ direction: null, calculationMode: 'cumulative', realtimeWindowMs: 10000 });

export const testModeOf = ({ direction, calculationMode, realtimeWindow }) => ({
  direction: direction || 'both',
  // Any mode but "realtime", null included, counts cumulatively.
  calculationMode: calculationMode === 'realtime' ? 'realtime' : 'cumulative',
  realtimeWindowMs: (realtimeWindow || 10) * 1000,
});
