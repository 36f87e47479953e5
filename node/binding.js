'use strict';
// The addon: beside this file in the build tree and in an installed package (CMake), or under
// build/ when `npm install` compiled it.
const path = require('node:path');
const fs = require('node:fs');

const candidates = [path.join(__dirname, 'dadeze.node'), path.join(__dirname, 'build', 'dadeze.node')];
const found = candidates.find((file) => fs.existsSync(file));
if (found === undefined) {
  throw new Error(`dadeze: the addon is not built (looked for ${candidates.join(', ')}); ` +
                  'build the project (make build) or run npm install in the package directory');
}
module.exports = require(found);
