#!/usr/bin/env node
'use strict';
// io.js --ip A --rpi-ms N --seconds N --config ID --input ID --input-size N
//       --output ID --output-size N [--config-size N] [--write HEX]
//       [--port N] [--local-address A]
//
// Plays the originator of one class-1 I/O connection with st-ethernet-ip's
// IO.Scanner: it opens the connection to the device at A (output, input and
// configuration assembly instances and sizes as given, requested packet
// interval N ms), puts the --write bytes at the start of the output data
// (zeros after them), runs for --seconds and prints one JSON object:
//   {"connected":bool, "connects":K, "disconnects":K, "inputs":"<hex of the
//    last input data>", "productions":K, "outputs":"<hex>", "seconds":N,
//    "ended":"time", "errors":[...]}
// `productions` counts the UDP datagrams that reached the scanner's port from
// the device; `connected` is the package's view at the end of the run. A run
// that ends without a connection or without a single production exits 1
// with the reason on standard error (the report is printed all the same).
// --port is the scanner's local UDP port (2222, the one the device produces
// to); --local-address the address the scanner binds.

const { IO } = require('st-ethernet-ip');
const { parseArgs, runFor } = require('./cli');

const usage = 'io.js --ip A --rpi-ms N --seconds N --config ID --input ID --input-size N '
  + '--output ID --output-size N [--config-size N] [--write HEX] [--port N] [--local-address A]';
const u16 = { type: 'number', integer: true, min: 0, max: 65535 };
const args = parseArgs(process.argv.slice(2), {
  ip: { type: 'ipv4', required: true },
  'rpi-ms': { type: 'number', integer: true, required: true, min: 1, max: 10000 },
  seconds: { type: 'number', required: true, min: 0.1, max: 3600 },
  config: { ...u16, required: true },
  'config-size': { ...u16, def: 0, max: 500 },
  input: { ...u16, required: true },
  'input-size': { ...u16, required: true, max: 500 },
  output: { ...u16, required: true },
  'output-size': { ...u16, required: true, max: 500 },
  write: { type: 'hex' },
  port: { ...u16, def: 2222, min: 1 },
  'local-address': { type: 'ipv4' },
}, usage);

if (args.write && args.write.length > args['output-size']) {
  process.stderr.write(`--write has ${args.write.length} bytes, more than --output-size ${args['output-size']}\n`
    + `usage: ${usage}\n`);
  process.exit(2);
}

let scanner = null;
let conn = null;
let connects = 0;
let disconnects = 0;
let productions = 0;
let lastInputs = null;

// Puts the requested output bytes into the connection's output buffer (the
// package may hand out a new buffer when it connects, so this runs again then).
function applyOutputs() {
  if (!conn || !args.write || !Buffer.isBuffer(conn.outputData)) return;
  conn.outputData.fill(0);
  args.write.copy(conn.outputData, 0, 0, Math.min(args.write.length, conn.outputData.length));
}

function snapshotInputs() {
  if (conn && Buffer.isBuffer(conn.inputData)) lastInputs = Buffer.from(conn.inputData);
}

runFor(args.seconds, (noteError) => {
  scanner = new IO.Scanner(args.port, args['local-address']);
  if (scanner.socket) {
    scanner.socket.on('error', noteError);
    // Counted beside the package's own handler: every datagram from the
    // device is one production.
    scanner.socket.on('message', (msg, rinfo) => {
      if (rinfo && rinfo.address === args.ip) {
        productions += 1;
        setImmediate(snapshotInputs);
      }
    });
  }
  const config = {
    configInstance: { assembly: args.config, size: args['config-size'] },
    outputInstance: { assembly: args.output, size: args['output-size'] },
    inputInstance: { assembly: args.input, size: args['input-size'] },
  };
  conn = scanner.addConnection(config, args['rpi-ms'], args.ip);
  applyOutputs();
  if (conn && typeof conn.on === 'function') {
    conn.on('connected', () => {
      connects += 1;
      applyOutputs();
      snapshotInputs();
    });
    conn.on('disconnected', () => { disconnects += 1; });
    conn.on('error', (err) => noteError(err));
  }
}, () => {
  snapshotInputs();
  const report = {
    connected: connects > disconnects,
    connects,
    disconnects,
    inputs: lastInputs ? lastInputs.toString('hex') : '',
    productions,
    outputs: conn && Buffer.isBuffer(conn.outputData) ? conn.outputData.toString('hex') : '',
  };
  if (conn && typeof conn.connected === 'boolean') report.connected = conn.connected;
  return report;
}, (report) => {
  const where = `${args.ip} (config ${args.config}, output ${args.output} of ${args['output-size']} bytes, `
    + `input ${args.input} of ${args['input-size']} bytes)`;
  const errors = report.errors.length ? `; errors: ${report.errors.join('; ')}` : '';
  if (!report.connected) {
    return `io.js: no connection to ${where}: the device refused it or did not answer${errors}`;
  }
  if (report.productions === 0) return `io.js: connected to ${where}, but no data arrived from it${errors}`;
  return null;
});
