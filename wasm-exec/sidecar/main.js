'use strict';
// The guest sidecar: compiles guest modules once and runs each call in a
// fresh worker. It speaks the frame protocol of docs/wasm-exec.md on its
// standard input and output and ends when its input ends. The worker's code
// comes from the host as the first frame's text, so nothing is read from disk.
const { Worker } = require('node:worker_threads');

const MAX_HEADER = 1 << 20;
const MAX_FRAME = 512 * 1024 * 1024;

const modules = new Map();
const memoryStarts = new Map();  // per module: the memory its waiting workers prepare
const calls = new Map();
let workerSource = null;
let label = null;
let holdMs = 0;  // tests: how long each call is held back before its worker gets it
// Python: pyodide's files (shared by every worker without copies), the
// worker's script, and per module the snapshot and the next warm worker.
let python = null;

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

// `transfer` lists the frame's own buffer, which a call may hand to its
// worker instead of copying it.
function handle(header, blobs, transfer) {
  switch (header.op) {
    case 'hello':
      workerSource = blobs[0].toString('utf8');
      label = header.label;
      holdMs = Number.isSafeInteger(header.hold_ms) && header.hold_ms > 0 ? header.hold_ms : 0;
      if (Array.isArray(header.runtime)) {
        const files = Object.create(null);
        header.runtime.forEach((name, i) => {
          const shared = new Uint8Array(new SharedArrayBuffer(blobs[i + 2].length));
          shared.set(blobs[i + 2]);
          files[String(name)] = shared;
        });
        python = { source: blobs[1].toString('utf8'), files, modules: new Map() };
      }
      send({ id: header.id, ok: true });
      return;
    case 'compile':
      try {
        modules.set(header.module, new WebAssembly.Module(blobs[0]));
        if (Number.isSafeInteger(header.memory_start)) memoryStarts.set(header.module, header.memory_start);
      } catch (e) {
        send({ id: header.id, error: String(e.message || e) });
        return;
      }
      if (python) {
        // The interpreter is started once to snapshot it; the compile
        // answers when the first realm is warm, or with why Python can't start.
        startPython(header.module).then(() => send({ id: header.id, ok: true }),
          (e) => { modules.delete(header.module); send({ id: header.id, error: e }); });
        return;
      }
      if (!python && workerSource !== null) warmGuests.set(header.module, warmGuest(header.module));
      send({ id: header.id, ok: true });
      return;
    case 'call':
      startCall(header, blobs, transfer);
      return;
    case 'cancel': {
      const c = calls.get(header.call);
      if (!c) return;
      calls.delete(header.call);
      c.worker.terminate();
      send({ id: header.call, end: 'cancelled' });
      c.afterwards();
      return;
    }
    default:
      fatal(`unknown request ${JSON.stringify(header.op)}`);
  }
}

// --- Python ------------------------------------------------------------------

const PYTHON_LIMITS = { maxOldGenerationSizeMb: 512 };

function pythonWorker(module, snapshot) {
  const worker = new Worker(python.source, {
    eval: true,
    workerData: { module, files: python.files, label, snapshot },
    resourceLimits: PYTHON_LIMITS,
    stdout: true,
    stderr: true,
  });
  if (process.env.QM_PYTHON_TIMING) worker.stderr.pipe(process.stderr);
  return worker;
}

// A worker that loads pyodide from the snapshot and waits for its call.
function warmRealm(module, snapshot) {
  const worker = pythonWorker(module, snapshot);
  const ready = new Promise((resolve) => {
    worker.once('message', (m) => resolve(m.failed ? m.failed : null));
    worker.once('error', (e) => resolve(`the Python worker failed: ${e.message}`));
    worker.once('exit', () => resolve("the Python worker ended before it was ready"));
  });
  return { worker, ready };
}

function startPython(moduleId) {
  const module = modules.get(moduleId);
  return new Promise((resolve, reject) => {
    const first = pythonWorker(module, null);
    let done = false;
    const fail = (why) => { if (!done) { done = true; first.terminate(); reject(why); } };
    first.once('message', (m) => {
      if (done) return;
      if (m.failed || !m.snapshot) return fail(m.failed || 'starting Python gave no snapshot');
      done = true;
      first.terminate();
      const snapshot = new Uint8Array(new SharedArrayBuffer(m.snapshot.length));
      snapshot.set(m.snapshot);
      python.modules.set(moduleId, { snapshot, warm: warmRealm(module, snapshot) });
      resolve();
    });
    first.once('error', (e) => fail(`starting Python: ${e.message}`));
    first.once('exit', () => fail('starting Python: the worker ended'));
  });
}

function startPythonCall(header, blobs) {
  const state = python.modules.get(header.module);
  const realm = state.warm;
  state.warm = warmRealm(modules.get(header.module), state.snapshot);  // for the next call
  const finish = serveCall(header.id, realm.worker);
  whenReady(realm.ready).then((failed) => {
    if (failed) return finish({ end: 'error', error: failed }, []);
    realm.worker.postMessage({ call: header, blobs });
  });
}

// --- calls ---------------------------------------------------------------------

// A call's worker is ready: when its start has answered, and no sooner than
// the tests' hold from the call's arrival.
function whenReady(ready) {
  if (holdMs === 0) return ready;
  const held = new Promise((resolve) => setTimeout(resolve, holdMs));
  return Promise.all([ready, held]).then(([failed]) => failed);
}

// The call `id` is the worker's: its answer, failure or end answers the
// call once, and the worker goes. Answers `finish` for an answer of our own.
function serveCall(id, worker, afterwards = () => {}) {
  calls.set(id, { worker, afterwards });
  const finish = (reply, replyBlobs) => {
    if (!calls.has(id)) return;
    calls.delete(id);
    send({ id, ...reply }, replyBlobs);
    worker.terminate();
    afterwards();
  };
  worker.on('message', (m) => {
    // The guest's code begins: the host's deadline counts from here.
    if (m.started && calls.has(id)) send({ id, started: true });
    if (m.outcome) finish(m.outcome, m.blobs.map((b) => Buffer.from(b.buffer, b.byteOffset, b.byteLength)));
  });
  worker.on('error', (e) => finish({ end: 'error', error: `the guest's worker failed: ${e.message}` }, []));
  worker.on('exit', () => finish({ end: 'error', error: "the guest's worker ended without an answer" }, []));
  return finish;
}

// --- other guests ---------------------------------------------------------------

// Per module, the worker that will serve its next call, already started:
// a worker's start costs more than checking most files, so it is paid
// while the sidecar waits rather than by the call. The next one starts when
// a call has answered, so it does not compete with the call for the
// processor. A call takes the warm worker for itself (calls at the same
// time start their own). The instance is still made when the call
// arrives, so every call gets a fresh one.
const warmGuests = new Map();

function warmGuest(moduleId) {
  const worker = new Worker(workerSource, {
    eval: true,
    workerData: { module: modules.get(moduleId), label, memoryStart: memoryStarts.get(moduleId) || 0 },
    resourceLimits: { maxOldGenerationSizeMb: 256 },
    stdout: true,
    stderr: true,
  });
  const ready = new Promise((resolve) => {
    worker.once('message', () => resolve(null));
    worker.once('error', (e) => resolve(`the guest's worker failed: ${e.message}`));
    worker.once('exit', () => resolve("the guest's worker ended before it was ready"));
  });
  return { worker, ready };
}

function startGuestCall(header, blobs, transfer) {
  const moduleId = header.module;
  const warm = warmGuests.get(moduleId) || warmGuest(moduleId);
  warmGuests.delete(moduleId);
  const finish = serveCall(header.id, warm.worker, () => {
    if (!warmGuests.has(moduleId) && modules.has(moduleId)) warmGuests.set(moduleId, warmGuest(moduleId));
  });
  whenReady(warm.ready).then((failed) => {
    if (failed) return finish({ end: 'error', error: failed }, []);
    warm.worker.postMessage({ call: header, blobs }, transfer);
  });
}

function startCall(header, blobs, transfer) {
  const module = modules.get(header.module);
  if (!module || workerSource === null) {
    send({ id: header.id, end: 'error', error: 'the guest module is not compiled in this sidecar' });
    return;
  }
  if (python) {
    startPythonCall(header, blobs);
    return;
  }
  startGuestCall(header, blobs, transfer);
}

// Input arrives in chunks; a frame is joined once, when it is complete, so a
// 20 MiB input costs one copy rather than one per chunk.
const chunks = [];
let buffered = 0;
function take(n) {
  // Never a slice of Node's shared pool: a call's frame buffer is handed
  // over to its worker whole.
  const out = Buffer.allocUnsafeSlow(n);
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
    handle(header, blobs, [all.buffer]);
  }
}

process.stdin.on('data', (chunk) => { chunks.push(chunk); buffered += chunk.length; drain(); });
process.stdin.on('end', () => process.exit(0));
