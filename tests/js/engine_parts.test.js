import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { fieldsWritten, hiddenWrites, sharedWrites, withoutComments } from './support/field_writes.js';

const ENGINE_DIR = new URL('../../client/engine/', import.meta.url);
const engineModules = Object.fromEntries(readdirSync(ENGINE_DIR).filter((name) => name.endsWith('.js'))
  .map((name) => [name, readFileSync(new URL(name, ENGINE_DIR), 'utf8')]));

describe('field writes', () => {
  const cases = [
    ['this.a = 1;', ['a']],
    ['this.a += 2; this.b ??= []; this.c **= 2; this.d >>>= 1;', ['a', 'b', 'c', 'd']],
    ['this.a++; --this.b; ++ this.c;', ['a', 'b', 'c']],
    ['this.a.b = 1; this.c[0] = 2;', []],
    ['if (this.a === 1 && this.b == 2 && this.c >= 3 && this.d <= 4 && this.e != 5) this.f();', []],
    ['const f = (x) => this.a; // this.b = 1\n/* this.c = 2 */', []],
  ];
  for (const [source, fields] of cases) {
    test(`\`${source.replace(/\n/g, ' ')}\` writes ${fields.join(', ') || 'nothing'}`, () => {
      assert.deepEqual([...fieldsWritten(source)].sort(), fields);
    });
  }

  test('a field written from two modules is named with both', () => {
    const modules = { 'a.js': 'this.own = 1; this.shared = 2;', 'b.js': 'this.shared += 1;', 'c.js': 'this.other = this.shared;' };
    assert.deepEqual(sharedWrites(modules), { shared: ['a.js', 'b.js'] });
  });

  test('copied methods and assignments onto this are found', () => {
    const source = 'Object.defineProperty(Engine.prototype, name, d);\nObject.assign(this, idle());\nObject.assign(stats, x);';
    assert.deepEqual(hiddenWrites(source), ['Object.defineProperty(Engine.prototype, name, d);', 'Object.assign(this, idle());']);
  });
});

describe('engine parts', () => {
  test('the engine folder holds the engine and its parts', () => {
    for (const name of ['engine.js', 'connection.js', 'sending.js', 'answers.js', 'figures.js', 'interval.js']) {
      assert.ok(name in engineModules, name);
    }
  });

  test('no field is written from two engine modules', () => {
    assert.deepEqual(sharedWrites(engineModules), {});
  });

  test('no engine module copies methods or writes fields it does not name', () => {
    for (const [name, source] of Object.entries(engineModules)) assert.deepEqual(hiddenWrites(source), [], name);
  });

  test('no engine module reaches the DOM', () => {
    for (const [name, source] of Object.entries(engineModules)) {
      assert.doesNotMatch(withoutComments(source), /\b(document|window)\b/, name);
      for (const [, from] of source.matchAll(/from '([^']+)'/g)) assert.doesNotMatch(from, /page|stage/, `${name} imports ${from}`);
    }
  });
});
