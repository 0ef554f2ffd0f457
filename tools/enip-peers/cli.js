'use strict';
// Shared by the peer scripts: option parsing, a hard time limit, and one JSON
// report on standard output.
//
// Exit status: 0 the run went its full time (whatever it found), 2 a bad
// command line. The report is written once, whether the run ends by its
// timer, by SIGINT/SIGTERM or by an unexpected exception in the peer library.

const USAGE_EXIT = 2;

function usageError(usage, message) {
  process.stderr.write(`${message}\nusage: ${usage}\n`);
  process.exit(USAGE_EXIT);
}

// spec: { name: { type: 'number'|'string'|'hex', required: bool, def: value,
//                 min, max } }. Returns the values by option name.
function parseArgs(argv, spec, usage) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(`usage: ${usage}\n`);
      process.exit(0);
    }
    if (!arg.startsWith('--')) usageError(usage, `unexpected argument "${arg}"`);
    const eq = arg.indexOf('=');
    const name = arg.slice(2, eq < 0 ? undefined : eq);
    const opt = spec[name];
    if (!opt) usageError(usage, `unknown option --${name}`);
    let value;
    if (eq >= 0) {
      value = arg.slice(eq + 1);
    } else {
      if (i + 1 >= argv.length) usageError(usage, `--${name} needs a value`);
      value = argv[++i];
    }
    out[name] = convert(name, opt, value, usage);
  }
  for (const [name, opt] of Object.entries(spec)) {
    if (out[name] !== undefined) continue;
    if (opt.required) usageError(usage, `--${name} is required`);
    if (opt.def !== undefined) out[name] = opt.def;
  }
  return out;
}

function convert(name, opt, text, usage) {
  switch (opt.type) {
    case 'number': {
      if (!/^[0-9]+(\.[0-9]+)?$/.test(text)) usageError(usage, `--${name}: "${text}" is not a number`);
      const n = Number(text);
      if ((opt.integer && !Number.isInteger(n)) ||
          (opt.min !== undefined && n < opt.min) || (opt.max !== undefined && n > opt.max)) {
        const range = `${opt.min ?? ''}..${opt.max ?? ''}`;
        usageError(usage, `--${name}: ${text} is out of range ${range}${opt.integer ? ' (whole numbers)' : ''}`);
      }
      return n;
    }
    case 'hex': {
      const clean = text.replace(/^0x/i, '').replace(/[\s:_-]/g, '');
      if (clean.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(clean)) {
        usageError(usage, `--${name}: "${text}" is not an even number of hex digits`);
      }
      return Buffer.from(clean, 'hex');
    }
    case 'ipv4': {
      const parts = text.split('.');
      if (parts.length !== 4 || !parts.every((p) => /^[0-9]{1,3}$/.test(p) && Number(p) <= 255)) {
        usageError(usage, `--${name}: "${text}" is not a dotted IPv4 address`);
      }
      return text;
    }
    default:
      return text;
  }
}

// Buffers as hex strings, so that the report is plain JSON.
function plain(value) {
  return JSON.parse(JSON.stringify(value, (key, v) => {
    if (v && v.type === 'Buffer' && Array.isArray(v.data)) return Buffer.from(v.data).toString('hex');
    if (typeof v === 'bigint') return v.toString();
    return v;
  }));
}

function errorText(err) {
  if (err instanceof Error) return err.code ? `${err.code}: ${err.message}` : err.message;
  return String(err);
}

// Runs a peer for `seconds`: start(noteError) sets it up, finish() returns
// the report object. Errors that the peer library throws or emits where
// nothing listens are kept in report.errors instead of ending the process.
// failed(report), when given, returns why the peer could not do its job (or
// null): the report is printed all the same, the reason goes to standard
// error and the exit status is 1.
function runFor(seconds, start, finish, failed = () => null) {
  const errors = [];
  const maxErrors = 50;
  const noteError = (err) => {
    if (errors.length < maxErrors) errors.push(errorText(err));
  };
  process.on('uncaughtException', noteError);
  process.on('unhandledRejection', noteError);

  let done = false;
  const end = (reason) => {
    if (done) return;
    done = true;
    let report;
    try {
      report = finish();
    } catch (err) {
      noteError(err);
      report = {};
    }
    report = plain({ ...report, seconds, ended: reason, errors });
    const failure = failed(report);
    process.stdout.write(`${JSON.stringify(report)}\n`, () => {
      if (failure) process.stderr.write(`${failure}\n`, () => process.exit(1));
      else process.exit(0);
    });
  };
  setTimeout(() => end('time'), seconds * 1000);
  process.on('SIGINT', () => end('signal'));
  process.on('SIGTERM', () => end('signal'));

  try {
    start(noteError);
  } catch (err) {
    noteError(err);
  }
}

module.exports = { parseArgs, runFor, errorText };
