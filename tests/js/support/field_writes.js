// Which fields of `this` a module's source writes: by assignment (`=`, `+=`,
// `??=`, ...) or by `++`/`--` on either side. Comments are left out, and so
// are comparisons.
const ASSIGNED = /\bthis\.([A-Za-z_$][\w$]*)\s*(?:(?:[-+*/%&|^]|\*\*|<<|>>>?|&&|\|\||\?\?)?=(?![=>])|\+\+|--)/g;
const PREFIXED = /(?:\+\+|--)\s*this\.([A-Za-z_$][\w$]*)/g;

export const withoutComments = (source) => source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|\s)\/\/.*$/gm, '$1');

export function fieldsWritten(source) {
  const code = withoutComments(source);
  const fields = new Set();
  for (const pattern of [ASSIGNED, PREFIXED]) {
    for (const match of code.matchAll(pattern)) fields.add(match[1]);
  }
  return fields;
}

// The fields written from more than one module, each with the modules that
// write it: `modules` maps a module's name to its source.
export function sharedWrites(modules) {
  const writers = new Map();
  for (const [name, source] of Object.entries(modules)) {
    for (const field of fieldsWritten(source)) writers.set(field, [...(writers.get(field) ?? []), name]);
  }
  return Object.fromEntries([...writers].filter(([, names]) => names.length > 1));
}

// Lines that reach a prototype or write fields they do not name: copied
// methods or an Object.assign onto `this` would hide who owns what.
export function hiddenWrites(source) {
  return withoutComments(source).split('\n').map((line) => line.trim())
    .filter((line) => /\.prototype\b|setPrototypeOf|Object\.(assign|defineProperty|defineProperties)\(\s*this\b/.test(line));
}
