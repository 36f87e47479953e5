'use strict';
// The package under test (the build tree's, from ctest) and the tool it must agree with.
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const packageDir = process.env.DADEZE_NODE_PACKAGE || path.join(__dirname, '..');
const dadeze = require(packageDir);
const toolPath = process.env.DADEZE_TOOL;

// `dadeze convert -s` on the same bytes: the output and the tool's exit status.
function tool(from, to, input) {
  if (!toolPath) throw new Error('DADEZE_TOOL is not set');
  try {
    return execFileSync(toolPath, ['convert', '-s', '-f', from, '-t', to],
                        { input, stdio: ['pipe', 'pipe', 'pipe'], maxBuffer: 1 << 28 });
  } catch (error) {
    error.message += `\n${error.stderr}`;
    throw error;
  }
}

// A small seeded generator, so that a failing chunking can be replayed.
function random(seed) {
  let state = seed >>> 0;
  return (limit) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % limit;
  };
}

// Cuts bytes or a string into pieces of 0 to `most` elements.
function pieces(input, next, most) {
  const out = [];
  for (let pos = 0; pos < input.length;) {
    const size = next(most + 1);
    out.push(input.slice(pos, pos + size));
    pos += size;
  }
  return out;
}

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');

module.exports = { dadeze, packageDir, tool, toolPath, random, pieces, hex };
