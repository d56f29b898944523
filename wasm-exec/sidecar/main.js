'use strict';
// The guest sidecar: compiles guest modules once and runs each call in a
// fresh worker. It speaks the frame protocol of docs/wasm-exec.md on its
// standard input and output and ends when its input ends. The worker's code
// comes from the host as the first frame's text, so nothing is read from disk.
const { Worker } = require('node:worker_threads');

const MAX_HEADER = 1 << 20;
const MAX_FRAME = 512 * 1024 * 1024;

const modules = new Map();
const calls = new Map();
let workerSource = null;
let label = null;

function send(header, blobs = []) {
  header.blobs = blobs.map((b) => b.length);
  const text = Buffer.from(JSON.stringify(header), 'utf8');
  const length = Buffer.alloc(4);
  length.writeUInt32LE(text.length, 0);
  process.stdout.write(Buffer.concat([length, text, ...blobs]));
}

function fatal(message) {
  process.stderr.write(`wasm-exec sidecar: ${message}\n`);
  process.exit(70);
}

function handle(header, blobs) {
  switch (header.op) {
    case 'hello':
      workerSource = blobs[0].toString('utf8');
      label = header.label;
      send({ id: header.id, ok: true });
      return;
    case 'compile':
      try {
        modules.set(header.module, new WebAssembly.Module(blobs[0]));
        send({ id: header.id, ok: true });
      } catch (e) {
        send({ id: header.id, error: String(e.message || e) });
      }
      return;
    case 'call':
      startCall(header, blobs);
      return;
    case 'cancel': {
      const c = calls.get(header.call);
      if (!c) return;
      calls.delete(header.call);
      c.worker.terminate();
      send({ id: header.call, end: 'cancelled' });
      return;
    }
    default:
      fatal(`unknown request ${JSON.stringify(header.op)}`);
  }
}

function startCall(header, blobs) {
  const module = modules.get(header.module);
  if (!module || workerSource === null) {
    send({ id: header.id, end: 'error', error: 'the guest module is not compiled in this sidecar' });
    return;
  }
  const worker = new Worker(workerSource, {
    eval: true,
    workerData: { module, call: header, blobs, label },
    resourceLimits: { maxOldGenerationSizeMb: 256 },
    stdout: true,
    stderr: true,
  });
  calls.set(header.id, { worker });
  const finish = (reply, replyBlobs) => {
    if (!calls.has(header.id)) return;
    calls.delete(header.id);
    send({ id: header.id, ...reply }, replyBlobs);
    worker.terminate();
  };
  worker.on('message', (m) => finish(m.outcome, m.blobs.map((b) => Buffer.from(b.buffer, b.byteOffset, b.byteLength))));
  worker.on('error', (e) => finish({ end: 'error', error: `the guest's worker failed: ${e.message}` }, []));
  worker.on('exit', () => finish({ end: 'error', error: "the guest's worker ended without an answer" }, []));
}

// Input arrives in chunks; a frame is joined once, when it is complete, so a
// 20 MiB input costs one copy rather than one per chunk.
const chunks = [];
let buffered = 0;
function take(n) {
  const out = Buffer.allocUnsafe(n);
  let at = 0;
  while (at < n) {
    const c = chunks[0];
    const k = Math.min(c.length, n - at);
    c.copy(out, at, 0, k);
    at += k;
    if (k === c.length) chunks.shift();
    else chunks[0] = c.subarray(k);
  }
  buffered -= n;
  return out;
}
let pendingHeader = null;
function drain() {
  for (;;) {
    if (pendingHeader === null) {
      if (buffered < 4) return;
      const n = take(4).readUInt32LE(0);
      if (n > MAX_HEADER) fatal('request header too large');
      pendingHeader = { length: n, header: null };
    }
    if (pendingHeader.header === null) {
      if (buffered < pendingHeader.length) return;
      let h;
      try {
        h = JSON.parse(take(pendingHeader.length).toString('utf8'));
      } catch (e) {
        fatal('request header is not JSON');
      }
      const sizes = Array.isArray(h.blobs) ? h.blobs : [];
      const total = sizes.reduce((a, b) => a + b, 0);
      if (!sizes.every((s) => Number.isInteger(s) && s >= 0) || total > MAX_FRAME) fatal('bad blob sizes');
      pendingHeader.header = h;
      pendingHeader.total = total;
    }
    if (buffered < pendingHeader.total) return;
    const { header } = pendingHeader;
    const all = take(pendingHeader.total);
    pendingHeader = null;
    let at = 0;
    const blobs = header.blobs.map((n) => { const b = all.subarray(at, at + n); at += n; return b; });
    handle(header, blobs);
  }
}

process.stdin.on('data', (chunk) => { chunks.push(chunk); buffered += chunk.length; drain(); });
process.stdin.on('end', () => process.exit(0));
