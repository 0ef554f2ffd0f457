#!/usr/bin/env node
'use strict';
// browse.js --seconds N [--interface-address A] [--update-ms N]
//
// Looks for EtherNet/IP devices the way a scanner does: st-ethernet-ip's
// Browser broadcasts ListIdentity requests (every --update-ms, default 1000)
// for N seconds, then this prints one JSON object:
//   {"devices":[{address, port, vendorID, deviceType, productCode, revision,
//                status, serialNumber, productName, state, ...}],
//    "requests":K, "seconds":N, "ended":"time", "errors":[...]}
// Each device carries the identity fields as the package reports them, with
// `address` and `port` taken from its socket address. `requests` counts the
// broadcasts the Browser announced.

const { Browser } = require('st-ethernet-ip');
const { parseArgs, runFor } = require('./cli');

const usage = 'browse.js --seconds N [--interface-address A] [--update-ms N]';
const args = parseArgs(process.argv.slice(2), {
  seconds: { type: 'number', required: true, min: 0.1, max: 3600 },
  'interface-address': { type: 'ipv4' },
  'update-ms': { type: 'number', integer: true, def: 1000, min: 100, max: 60000 },
}, usage);

const devices = new Map();
let requests = 0;
let browser = null;

function remember(device) {
  if (!device || typeof device !== 'object') return;
  const addr = device.socketAddress || {};
  const key = `${addr.sin_addr}|${device.serialNumber}`;
  devices.set(key, { address: addr.sin_addr, port: addr.sin_port, ...device });
}

runFor(args.seconds, (noteError) => {
  // Arguments: originator port (the package's default), originator address,
  // browse on its own, update rate in ms, scans missed before a device
  // counts as gone (kept high: this run reports what it has seen).
  browser = new Browser(undefined, args['interface-address'], true, args['update-ms'], 1000);
  browser.on('New Device', remember);
  browser.on('Device List Updated', (list) => (Array.isArray(list) ? list : []).forEach(remember));
  browser.on('Broadcast Request', () => { requests += 1; });
  browser.on('error', noteError);
  if (browser.socket) browser.socket.on('error', noteError);
}, () => {
  try {
    if (browser) browser.stop();
  } catch (_) {
    // The report matters more than an orderly stop.
  }
  return { devices: [...devices.values()], requests };
});
