// The test settings without the page: validators, presets, defaults, and the
// stored record's writing, reading and fitting to the platform.

export const SETTINGS_VERSION = 2;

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

export function sanitizeSettingsForPlatform(saved, platform) {
  const settings = { ...saved };
  if (platform === 'web') {
    if (settings.duration === Infinity || settings.duration > 300) settings.duration = 300;
    if (settings.packetCount === Infinity || settings.packetCount > 6000) settings.packetCount = 6000;
  }
  const maxSize = platform === 'web' ? 1500 : 9000;
  if (settings.packetSize > maxSize) settings.packetSize = maxSize;
  return settings;
}
