import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { axisLabelTexts, axisRangeFor, formatLossPercent, graphPaths, realPacketsPerVisualFor } from '../../client/stage_math.js';

describe('axis range', () => {
  const cases = [
    [0, -5, 5], [2, -5, 5], [2.01, 0, 10], [5, 0, 10], [7, 0, 15], [10, 0, 15], [12, 0, 20], [18, 0, 30],
    [25, 0, 40], [30, 0, 40], [31, 0, 60], [50, 0, 60], [55, 0, 100], [100, 0, 100],
  ];
  for (const [highest, min, max] of cases) {
    test(`highest point ${highest} gives ${min} to ${max}`, () => assert.deepEqual(axisRangeFor(highest), { min, max }));
  }

  const labelCases = [
    [{ min: -5, max: 5 }, false, ['-5%', '-3%', '0%', '3%', '5%']],
    [{ min: 0, max: 10 }, false, ['0%', '3%', '5%', '8%', '10%']],
    [{ min: 0, max: 15 }, false, ['0%', '4%', '8%', '11%', '15%']],
    [{ min: 0, max: 30 }, false, ['0%', '8%', '15%', '23%', '30%']],
    [{ min: -5, max: 5 }, true, ['-5%', '0%', '5%']],
  ];
  for (const [range, vertical, labels] of labelCases) {
    test(`labels of ${range.min} to ${range.max}${vertical ? ' in portrait' : ''}`, () => {
      assert.deepEqual(axisLabelTexts(range, vertical), labels);
    });
  }
});

describe('loss graph paths', () => {
  test('the zero line of the initial axis runs at mid-height', () => {
    const { line, area } = graphPaths(new Array(40).fill(0), 450, 200, -5, 20);
    const step = 450 / 39;
    const points = Array.from({ length: 40 }, (_, i) => `${(i * step).toFixed(1)} 100.0 `);
    assert.equal(line, `M ${points.join('L ')}`);
    assert.ok(line.startsWith('M 0.0 100.0 L 11.5 100.0 L '));
    assert.ok(line.endsWith('L 450.0 100.0 '));
    assert.equal(area, `${line}L 450.0 200 L 0 200 Z`);
  });

  test('values rise from the bottom of a 0 to 10 axis', () => {
    const values = new Array(40).fill(0);
    values[39] = 5;
    const { line } = graphPaths(values, 280, 120, 0, 12);
    assert.ok(line.startsWith('M 0.0 120.0 L '));
    assert.ok(line.endsWith('L 280.0 60.0 '));
  });
});

describe('loss texts and scaling', () => {
  const percentCases = [[0, '0%'], [0.004, '0%'], [2.5, '2.5%'], [3, '3%'], [2.96, '3%'], [20.14, '20.1%']];
  for (const [value, text] of percentCases) {
    test(`${value} reads ${text}`, () => assert.equal(formatLossPercent(value), text));
  }

  const scalingCases = [[15.625, 20], [50, 6], [300, 1], [1000, 1]];
  for (const [interval, perVisual] of scalingCases) {
    test(`one loss animation per ${perVisual} lost probes at ${interval} ms`, () => {
      assert.equal(realPacketsPerVisualFor(interval), perVisual);
    });
  }
});
