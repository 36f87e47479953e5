'use strict';
// `npm install` of this directory: compiles the addon against an installed dadeze, offline.
// pkg-config tells where the installed libdadeze.so.1 and the tables are (set PKG_CONFIG_PATH
// to <prefix>/lib/pkgconfig); the addon loads that library by its full path and searches those
// tables by default, so it needs no environment at run time. The host layer's sources come from
// the source tree around this directory, as the Python package's setup.py takes them.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const here = path.join(__dirname, '..');
if (fs.existsSync(path.join(here, 'dadeze.node'))) process.exit(0);  // built by the project's build

const root = path.join(here, '..');
const fail = (message) => {
  console.error(`dadeze: ${message}`);
  process.exit(1);
};

function pkgConfig(variable) {
  const done = spawnSync('pkg-config', [`--variable=${variable}`, 'dadeze'], { encoding: 'utf8' });
  if (done.error || done.status !== 0 || !done.stdout.trim()) {
    fail('pkg-config finds no installed dadeze. Install it first (make install PREFIX=...) and point ' +
         'PKG_CONFIG_PATH at <prefix>/lib/pkgconfig.');
  }
  return path.normalize(done.stdout.trim());
}

const libdir = pkgConfig('libdir');
const tabledir = pkgConfig('tabledir');
const nodeHeaders = [process.env.npm_config_nodedir && path.join(process.env.npm_config_nodedir, 'include', 'node'),
                     path.resolve(process.execPath, '..', '..', 'include', 'node'), '/usr/include/node']
  .find((dir) => dir && fs.existsSync(path.join(dir, 'node_api.h')));
if (!nodeHeaders) fail('the Node-API headers (node_api.h) are not found; set npm_config_nodedir to the Node.js prefix');
for (const dir of ['tools/host', 'tools/common', 'src/tables', 'include']) {
  if (!fs.existsSync(path.join(root, dir))) fail(`the source tree's ${dir} is not beside this package (${root})`);
}

const quoted = (text) => `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
// The host layer's sources and include directories by part, from the list that CMake builds its
// libraries from: no table store or alias cache, only the module's search rules.
const hostParts = {};
for (const line of fs.readFileSync(path.join(root, 'tools', 'host', 'host_sources.txt'), 'utf8').split('\n')) {
  const fields = line.trim().split(/\s+/);
  if (fields.length === 2 && !line.startsWith('#')) (hostParts[fields[0]] ??= []).push(path.join(root, fields[1]));
}
const sources = [path.join(here, 'src', 'dadeze_node.cpp'),
  ...['common', 'checks', 'loader', 'search'].flatMap((part) => hostParts[part] ?? [])];
const cxx = process.env.CXX || 'c++';
const flags = ['-std=c++20', '-O2', '-fPIC', '-fvisibility=hidden', '-fvisibility-inlines-hidden',
  ...(hostParts.include ?? []).flatMap((dir) => ['-I', dir]), '-isystem', nodeHeaders,
  `-DDADEZE_NODE_LIBRARY_DIR=${quoted(libdir)}`, `-DDADEZE_DEFAULT_TABLE_DIR=${quoted(`${tabledir}/`)}`,
  // Not a CMake build: no build tree, and the tool's relative locations do not apply.
  '-DDADEZE_HOST_BUILD_DIR=""', '-DDADEZE_HOST_BUILD_LIBRARY=""', '-DDADEZE_HOST_BUILD_TABLES=""',
  '-DDADEZE_HOST_INSTALL_LIB_REL="."', '-DDADEZE_HOST_INSTALL_TABLES_REL="."'];

const out = path.join(here, 'build');
fs.mkdirSync(path.join(out, 'objects'), { recursive: true });

function run(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cxx, args, { stdio: 'inherit' });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${cxx} exited with ${code}`))));
  });
}

async function main() {
  const objects = sources.map((source, i) => path.join(out, 'objects', `${i}-${path.basename(source, '.cpp')}.o`));
  let next = 0;
  const worker = async () => {
    while (next < sources.length) {
      const i = next++;
      await run([...flags, '-c', sources[i], '-o', objects[i]]);
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(os.availableParallelism?.() ?? 2, 8)) }, worker));
  await run(['-shared', '-o', path.join(out, 'dadeze.node'), ...objects, '-ldl', '-pthread']);
}

main().catch((error) => fail(error.message));
