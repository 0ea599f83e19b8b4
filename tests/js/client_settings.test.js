import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { ErrorHandler } from '../../client/errors.js';
import {
  DEFAULT_SETTINGS, InputValidator, buildPresets, decodeStoredSettings, formatDuration,
  packetCountFor, sanitizeSettingsForPlatform, serializeSettings,
} from '../../client/settings.js';

const ok = (value) => ({ valid: true, value, error: null });
const fail = (error) => ({ valid: false, value: null, error });

describe('validators', () => {
  const cases = [
    ['validatePacketInterval', ['15.625'], ok(15.625)],
    ['validatePacketInterval', ['0.5'], ok(0.5)],
    ['validatePacketInterval', ['10000'], ok(10000)],
    ['validatePacketInterval', ['0'], fail('Value must be greater than 0')],
    ['validatePacketInterval', ['-3'], fail('Value must be greater than 0')],
    ['validatePacketInterval', ['10001'], fail('Value must be between 0 and 10000')],
    ['validatePacketInterval', [''], fail('Invalid input - not a number')],
    ['validatePacketInterval', ['abc'], fail('Invalid input - not a number')],
    ['validatePacketInterval', ['12ms'], ok(12)],

    ['validatePacketSize', ['100.9', 'self'], ok(100)],
    ['validatePacketSize', ['49', 'self'], fail('Value must be between 50 and 9000')],
    ['validatePacketSize', ['20', 'self'], fail('Value must be between 50 and 9000')],
    ['validatePacketSize', ['9000', 'self'], ok(9000)],
    ['validatePacketSize', ['9001', 'self'], fail('Value must be between 50 and 9000')],
    ['validatePacketSize', ['1501', 'web'], fail('Value must be between 50 and 1500')],
    ['validatePacketSize', ['9000'], fail('Value must be between 50 and 1500')],
    ['validatePacketSize', ['x', 'self'], fail('Invalid input - not a number')],

    ['validatePacketCount', [Infinity, 'self'], ok(Infinity)],
    ['validatePacketCount', ['Infinity', 'self'], ok(Infinity)],
    ['validatePacketCount', [Infinity, 'web'], fail('This value exceeds the platform limit of 6000')],
    ['validatePacketCount', ['Infinity'], fail('This value exceeds the platform limit of 6000')],
    ['validatePacketCount', ['6000', 'web'], ok(6000)],
    ['validatePacketCount', ['6001', 'web'], fail('This value exceeds the platform limit of 6000')],
    ['validatePacketCount', ['100000', 'self'], ok(100000)],
    ['validatePacketCount', ['0', 'self'], fail('Value must be greater than 0')],
    ['validatePacketCount', ['many', 'self'], fail('Invalid input - not a number')],

    ['validateDuration', [Infinity, 'self'], ok(Infinity)],
    ['validateDuration', [Infinity, 'web'], fail('This value exceeds the platform limit of 300 seconds')],
    ['validateDuration', ['300', 'web'], ok(300)],
    ['validateDuration', ['301', 'web'], fail('Value must be between 1 and 300')],
    ['validateDuration', ['3600', 'self'], ok(3600)],
    ['validateDuration', ['3601', 'self'], fail('Value must be between 1 and 3600')],
    ['validateDuration', ['0', 'self'], fail('Value must be between 1 and 3600')],

    ['validateRealtimeWindow', ['5'], ok(5)],
    ['validateRealtimeWindow', ['60'], ok(60)],
    ['validateRealtimeWindow', ['4'], fail('Value must be between 5 and 60')],
    ['validateRealtimeWindow', ['61'], fail('Value must be between 5 and 60')],
  ];
  for (const [validator, args, expected] of cases) {
    test(`${validator}(${args.map((a) => JSON.stringify(a)).join(', ')})`, () => {
      assert.deepEqual(InputValidator[validator](...args), expected);
    });
  }

  test('validateSettings names each failing field in order', () => {
    assert.deepEqual(
      InputValidator.validateSettings({ duration: Infinity, packetSize: 9000, packetInterval: 0, preset: 'x' }, 'web'),
      {
        valid: false,
        errors: [
          'packetInterval: Value must be greater than 0',
          'packetSize: Value must be between 50 and 1500',
          'duration: This value exceeds the platform limit of 300 seconds',
        ],
      },
    );
    assert.deepEqual(InputValidator.validateSettings(DEFAULT_SETTINGS, 'web'), { valid: true, errors: [] });
  });
});

describe('duration label', () => {
  const cases = [
    [5, '5s'], [45, '45s'], [59, '59s'], [60, '1m'], [90, '1m 30s'], [120, '2m'], [300, '5m'],
    [605, '10m 5s'], [3000, '50m'], [3600, '60m'], [Infinity, 'Unlimited'],
  ];
  for (const [seconds, label] of cases) {
    test(`${seconds} s reads ${label}`, () => assert.equal(formatDuration(seconds), label));
  }
});

describe('packet count', () => {
  const cases = [[30, 15.625, 1920], [90, 15.625, 5760], [60, 10, 6000], [60, 15.625, 3840], [10, 3, 3334]];
  for (const [duration, interval, count] of cases) {
    test(`${duration} s at ${interval} ms gives ${count}`, () => assert.equal(packetCountFor(duration, interval), count));
  }
});

describe('presets', () => {
  test('come from the page configuration, with fallbacks for missing values', () => {
    const presets = buildPresets({
      presets: { quick: { duration: 10, packetCount: 640, interval: 15.625 }, max: { duration: Infinity, packetCount: null, interval: 50 } },
    });
    assert.deepEqual(presets, {
      quick: { label: 'QUICK', duration: 10, packetCount: 640, interval: 15.625 },
      default: { label: 'DEFAULT', duration: 30, packetCount: 1920, interval: 15.625 },
      stress: { label: 'MAX', duration: Infinity, packetCount: 6000, interval: 50 },
    });
    assert.deepEqual(buildPresets(undefined).quick, { label: 'QUICK', duration: 10, packetCount: 200, interval: 50 });
  });
});

describe('stored settings', () => {
  const stored = (fields) => JSON.stringify({ ...DEFAULT_SETTINGS, ...fields });
  const cases = [
    { name: 'nothing stored', text: null, platform: 'self', record: null, discard: false },
    { name: 'version 1', text: stored({ version: 1 }), platform: 'self', record: null, discard: true },
    { name: 'no version', text: JSON.stringify({ preset: 'quick' }), platform: 'self', record: null, discard: true },
    { name: 'version 3 is used', text: stored({ version: 3 }), platform: 'self', record: { ...DEFAULT_SETTINGS, version: 3 }, discard: false },
    {
      name: 'unlimited MAX on self',
      text: stored({ preset: 'stress', duration: 'Infinity', packetCount: 'Infinity' }),
      platform: 'self',
      record: { ...DEFAULT_SETTINGS, preset: 'stress', duration: Infinity, packetCount: Infinity },
      discard: false,
    },
    { name: 'unlimited MAX on web', text: stored({ duration: 'Infinity', packetCount: 'Infinity' }), platform: 'web', record: null, discard: true },
    { name: 'jumbo size on self', text: stored({ packetSize: 9000 }), platform: 'self', record: { ...DEFAULT_SETTINGS, packetSize: 9000 }, discard: false },
    { name: 'jumbo size on web', text: stored({ packetSize: 9000 }), platform: 'web', record: null, discard: true },
    { name: 'window of 4 s', text: stored({ realtimeWindow: 4 }), platform: 'self', record: null, discard: true },
    { name: 'window of 61 s', text: stored({ realtimeWindow: 61 }), platform: 'web', record: null, discard: true },
  ];
  for (const { name, text, platform, record, discard } of cases) {
    test(name, () => assert.deepEqual(decodeStoredSettings(text, platform), { record, discard }));
  }

  test('text that is not JSON throws, so the page can warn and keep the item', () => {
    assert.throws(() => decodeStoredSettings('{not json', 'self'), SyntaxError);
  });

  test('unlimited values are written as "Infinity", fields in their order', () => {
    const text = serializeSettings({ ...DEFAULT_SETTINGS, duration: Infinity, packetCount: Infinity, extra: 1 });
    assert.equal(text, '{"version":2,"preset":"default","duration":"Infinity","direction":"both","packetInterval":15.625,' +
      '"packetCount":"Infinity","packetSize":100,"autoInterval":true,"showNetworkMetrics":false,"calculationMode":null,' +
      '"realtimeWindow":10,"extra":1}');
  });

  const sanitizeCases = [
    { platform: 'web', input: { duration: Infinity, packetCount: Infinity, packetSize: 9000 }, output: { duration: 300, packetCount: 6000, packetSize: 1500 } },
    { platform: 'web', input: { duration: 200, packetCount: 5000, packetSize: 1500 }, output: { duration: 200, packetCount: 5000, packetSize: 1500 } },
    { platform: 'self', input: { duration: Infinity, packetCount: Infinity, packetSize: 9500 }, output: { duration: Infinity, packetCount: Infinity, packetSize: 9000 } },
  ];
  for (const { platform, input, output } of sanitizeCases) {
    test(`sanitising for ${platform}: ${JSON.stringify(input)}`, () => {
      assert.deepEqual(sanitizeSettingsForPlatform(input, platform), output);
    });
  }
});

describe('error mapping', () => {
  const cases = [
    ['Connection timeout - please check your network and firewall settings', 'CONNECTION_TIMEOUT'],
    ['Data channel closed', 'DATA_CHANNEL_ERROR'],
    ['Data channel error: boom', 'DATA_CHANNEL_ERROR'],
    ['Failed to start: DataChannel gone', 'DATA_CHANNEL_ERROR'],
    ['Failed to start: request TIMEOUT', 'CONNECTION_TIMEOUT'],
    ['Connection failed', 'CONNECTION_FAILED'],
    ['Connection closed', 'CONNECTION_FAILED'],
    ['Connection lost. Failed to reconnect after 10 attempts.', 'CONNECTION_FAILED'],
    ['Failed to start: Server rejected offer: 429', 'CONNECTION_FAILED'],
  ];
  for (const [message, key] of cases) {
    test(`${message} -> ${key}`, () => assert.equal(ErrorHandler.mapErrorMessage(message), key));
  }
});
