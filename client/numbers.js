// Small arithmetic on the figures the engine and the stage keep.

export const mean = (values) => (values.length ? values.reduce((sum, v) => sum + v, 0) / values.length : 0);

export function pushBounded(list, value, limit) {
  list.push(value);
  if (list.length > limit) list.splice(0, list.length - limit);
}

export const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
