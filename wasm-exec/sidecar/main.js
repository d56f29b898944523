'use strict';
// The guest sidecar: compiles guest modules once and runs each call in a
// fresh worker. It speaks the frame protocol of docs/wasm-exec.md on its
// standard input and output and ends when its input ends. The worker's code
// comes from the host as the first frame's text, so nothing is read from disk.
const fs = require('node:fs');
const { Worker } = require('node:worker_threads');

const MAX_HEADER = 1 << 20;
const MAX_FRAME = 512 * 1024 * 1024;

const modules = new Map();
const memoryStarts = new Map();  // per module: the memory its waiting workers prepare
const calls = new Map();
let workerSource = null;
let label = null;
let holdMs = 0;  // tests: how long each call is held back before its worker gets it
// Python: pyodide's files, the worker's script, and the one realm that
// waits for this sidecar's one call. A sidecar serves one Python run: what
// a run could change (its process, its buffers, its files) no other run sees.
let python = null;

// A frame's parts are written as they are, one after the other: a run's
// files may be a good part of a gigabyte, which a joined copy would double.
function send(header, blobs = []) {
  header.blobs = blobs.map((b) => b.length);
  const text = Buffer.from(JSON.stringify(header), 'utf8');
  const length = Buffer.alloc(4);
  length.writeUInt32LE(text.length, 0);
  process.stdout.write(Buffer.concat([length, text]));
  for (const b of blobs) if (b.length > 0) process.stdout.write(b);
}

function fatal(message) {
  process.stderr.write(`wasm-exec sidecar: ${message}\n`);
  process.exit(70);
}

// `input` is the shared buffer a guest call's parts were read into
// (takeInputBuffer), which the call gives back.
function handle(header, blobs, input) {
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
        python = { source: blobs[1].toString('utf8'), files, warm: null, served: false };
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
        // The realm starts from the snapshot the host gives, or the
        // interpreter is started once to make one, which the answer carries;
        // the compile answers when the realm is warm, or with why Python
        // can't start.
        const given = blobs.length > 1 && blobs[1].length > 0 ? blobs[1] : null;
        if (header.snapshot_only === true) {
          // A sidecar that only starts the interpreter to make the snapshot
          // for others serves no call.
          python.served = true;
          const hold = Number.isSafeInteger(header.hold_ms) && header.hold_ms > 0 ? header.hold_ms : 0;
          makeSnapshot(modules.get(header.module))
            .then((made) => new Promise((resolve) => setTimeout(() => resolve(made), hold)))
            .then((made) => send({ id: header.id, ok: true }, [made]), (e) => send({ id: header.id, error: e }));
          return;
        }
        startPython(header.module, given).then((made) => send({ id: header.id, ok: true }, made ? [made] : []),
          (e) => { modules.delete(header.module); send({ id: header.id, error: e }); });
        return;
      }
      if (!python && workerSource !== null) warmGuests.set(header.module, warmGuest(header.module));
      send({ id: header.id, ok: true });
      return;
    case 'call':
      startCall(header, blobs, input);
      return;
    case 'cancel': {
      const c = calls.get(header.call);
      if (!c) return;
      calls.delete(header.call);
      c.worker.terminate();
      send({ id: header.call, end: 'cancelled' }, outputOf(c.output));
      c.afterwards();
      return;
    }
    default:
      fatal(`unknown request ${JSON.stringify(header.op)}`);
  }
}

// --- Python ------------------------------------------------------------------

// The worker's heap is part of the run's memory cap: JavaScript's own
// buffers are counted against what the heap leaves (python_worker.js).
const PYTHON_HEAP_MB = { old: 224, young: 32 };
const PYTHON_LIMITS = { maxOldGenerationSizeMb: PYTHON_HEAP_MB.old, maxYoungGenerationSizeMb: PYTHON_HEAP_MB.young };
const PYTHON_HEAP_BYTES = (PYTHON_HEAP_MB.old + PYTHON_HEAP_MB.young) * 1024 * 1024;

function pythonWorker(module, snapshot) {
  const worker = new Worker(python.source, {
    eval: true,
    workerData: { module, files: python.files, label, snapshot, heapBytes: PYTHON_HEAP_BYTES },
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

// A snapshot made here, by a worker that ran nothing but pyodide's start.
function makeSnapshot(module) {
  return new Promise((resolve, reject) => {
    const first = pythonWorker(module, null);
    let done = false;
    const fail = (why) => { if (!done) { done = true; first.terminate(); reject(why); } };
    first.once('message', (m) => {
      if (done) return;
      if (m.failed || !m.snapshot) return fail(m.failed || 'starting Python gave no snapshot');
      done = true;
      first.terminate();
      resolve(Buffer.from(m.snapshot));
    });
    first.once('error', (e) => fail(`starting Python: ${e.message}`));
    first.once('exit', () => fail('starting Python: the worker ended'));
  });
}

// A run of our own, in a realm of its own, before the sidecar's one call:
// the interpreter's code that every script runs is compiled and optimised
// once per process, so the first run of a fresh sidecar would otherwise pay
// for it. Nothing of it but that code stays.
const WARM_UP = Buffer.from('total = 0\nfor i in range(100000):\n    total += i\n');

function warmUp(module, snapshot) {
  const { worker, ready } = warmRealm(module, snapshot);
  return new Promise((resolve) => {
    const done = () => { worker.terminate(); resolve(); };
    worker.once('error', done);
    worker.once('exit', done);
    ready.then((failed) => {
      if (failed) return done();
      worker.on('message', (m) => { if (m.outcome) done(); });
      const call = {
        args: ['python', '/inputs/.runtime/main.py'], env: [], stdout_cap: 4096, stderr_cap: 4096,
        fuel: '100000000000', memory_cap: 536870912, collect: null,
        preopens: [{ guest: '/work', writable: true, files: [] },
          { guest: '/inputs', writable: false, files: [{ path: '.runtime/main.py', blob: 1 }] }],
      };
      worker.postMessage({ call, blobs: [Buffer.alloc(0), WARM_UP], output: outputRoom(4096, 4096).buffer });
    });
  });
}

// Answers the snapshot when it made one.
async function startPython(moduleId, given) {
  const module = modules.get(moduleId);
  const made = given ? null : await makeSnapshot(module);
  const bytes = given || made;
  const snapshot = new Uint8Array(new SharedArrayBuffer(bytes.length));
  snapshot.set(bytes);
  await warmUp(module, snapshot);
  const warm = warmRealm(module, snapshot);
  const failed = await warm.ready;
  if (failed) {
    warm.worker.terminate();
    throw failed;
  }
  python.warm = warm;
  return made;
}

// The call's standard streams as the worker has written them so far: two
// lengths, then the room of each (python_worker.js).
function outputRoom(stdoutCap, stderrCap) {
  return { buffer: new SharedArrayBuffer(8 + stdoutCap + stderrCap), stdoutCap, stderrCap };
}

function outputOf(output) {
  if (!output) return [];
  const lengths = new Int32Array(output.buffer, 0, 2);
  const out = Math.min(Atomics.load(lengths, 0), output.stdoutCap);
  const err = Math.min(Atomics.load(lengths, 1), output.stderrCap);
  return [Buffer.from(new Uint8Array(output.buffer, 8, out)), Buffer.from(new Uint8Array(output.buffer, 8 + output.stdoutCap, err))];
}

const CAPTURE_MAX = 64 * 1024 * 1024;
const capOf = (n) => (Number.isSafeInteger(n) && n >= 0 && n <= CAPTURE_MAX ? n : -1);

function startPythonCall(header, blobs) {
  const realm = python.warm;
  python.warm = null;
  const stdoutCap = capOf(header.stdout_cap), stderrCap = capOf(header.stderr_cap);
  if (!realm || python.served || stdoutCap < 0 || stderrCap < 0) {
    send({ id: header.id, end: 'error', error: realm ? 'the call\'s output caps are malformed' : 'this sidecar has no Python realm for the call' });
    return;
  }
  python.served = true;
  const output = outputRoom(stdoutCap, stderrCap);
  const finish = serveCall(header.id, realm.worker, () => {}, output);
  whenReady(realm.ready).then((failed) => {
    if (failed) return finish({ end: 'error', error: failed }, []);
    const moved = [...new Set(blobs.map((b) => b.buffer))].filter((b) => b instanceof ArrayBuffer);
    realm.worker.postMessage({ call: header, blobs, output: output.buffer }, moved);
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
// With `output`, the call's standard streams come from there and lead the
// answer's parts, however the call ended.
function serveCall(id, worker, afterwards = () => {}, output = null) {
  calls.set(id, { worker, afterwards, output });
  const finish = (reply, replyBlobs) => {
    if (!calls.has(id)) return;
    calls.delete(id);
    send({ id, ...reply }, output ? [...outputOf(output), ...replyBlobs] : replyBlobs);
    worker.terminate();
    afterwards();
  };
  worker.on('message', (m) => {
    // The guest's code begins: the host's deadline counts from here.
    if (m.started && calls.has(id)) send({ id, started: true });
    if (m.outcome) finish(m.outcome, m.blobs.map((b) => Buffer.from(b.buffer, b.byteOffset, b.byteLength)));
  });
  worker.on('error', (e) => {
    // The heap's limit is part of the memory cap.
    if (e && e.code === 'ERR_WORKER_OUT_OF_MEMORY')
      return finish({ end: 'error', error: "the script's JavaScript ran out of memory", cap_hit: true }, []);
    finish({ end: 'error', error: `the guest's worker failed: ${e.message}` }, []);
  });
  worker.on('exit', () => finish({ end: 'error', error: "the guest's worker ended without an answer" }, []));
  return finish;
}

// --- other guests ---------------------------------------------------------------

// Per module, the worker that will serve its next call, already started:
// a worker's start costs more than checking most files, so it is paid
// while the sidecar waits rather than by the call. The next one starts a
// moment after a call has answered, so it competes neither with the call
// nor with the caller taking in the answer for the processor; a call that
// comes sooner starts it at once. A call takes the warm worker for itself
// (calls at the same time start their own). The instance is still made
// when the call arrives, so every call gets a fresh one.
const warmGuests = new Map();
const WARM_START_DELAY_MS = 50;
const warmStarts = new Map();  // per module, the timer of its next worker's start

function startWarmGuestSoon(moduleId) {
  if (warmGuests.has(moduleId) || warmStarts.has(moduleId)) return;
  warmStarts.set(moduleId, setTimeout(() => {
    warmStarts.delete(moduleId);
    if (!warmGuests.has(moduleId) && modules.has(moduleId)) warmGuests.set(moduleId, warmGuest(moduleId));
  }, WARM_START_DELAY_MS));
}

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

function startGuestCall(header, blobs, input) {
  const moduleId = header.module;
  clearTimeout(warmStarts.get(moduleId));
  warmStarts.delete(moduleId);
  const warm = warmGuests.get(moduleId) || warmGuest(moduleId);
  warmGuests.delete(moduleId);
  if (input) warm.worker.once('exit', () => returnInputBuffer(input));
  const finish = serveCall(header.id, warm.worker, () => startWarmGuestSoon(moduleId));
  whenReady(warm.ready).then((failed) => {
    if (failed) return finish({ end: 'error', error: failed }, []);
    warm.worker.postMessage({ call: header, blobs });
  });
}

function startCall(header, blobs, input) {
  const module = modules.get(header.module);
  if (!module || workerSource === null) {
    if (input) returnInputBuffer(input);
    send({ id: header.id, end: 'error', error: 'the guest module is not compiled in this sidecar' });
    return;
  }
  if (python) {
    startPythonCall(header, blobs);
    return;
  }
  startGuestCall(header, blobs, input);
}

// --- requests ------------------------------------------------------------------

// Requests are read from standard input (the host's pipe), each read asking
// for no more than the frame still lacks: a frame's parts are read straight
// into the buffer they are handed on in, in reads as large as the pipe
// allows. A frame's length and header, and small parts, are read on libuv's
// thread pool, so that the loop goes on serving the calls under way while
// the sidecar waits for its next request. Large parts are read on this
// thread by blocking reads, each right after the one before: the host
// writes a frame's parts without a pause, and a read that went back through
// the loop between two fills of the pipe came when the host was refilling
// it, and spun on the pipe's lock until the host had done, which cost the
// sidecar as much again as the copy itself. So the loop waits for no more
// than one frame's parts, as long as the host takes to write them (the host
// gives up on a sidecar that does not take them by its deadline).
//
// A guest call's parts go into a shared buffer kept from call to call: on
// some machines the kernel's first touch of fresh memory costs more than
// checking a large file does (the pages of a 20 MiB input took longer than
// its check), and the call's worker copies its input into the guest's
// memory in any case. A buffer is taken by one call at a time and comes back
// only when the worker that read it has ended, so no guest's code still runs
// beside the next call's bytes; a worker's views cover its own call's bytes.
// A Python call's parts go into a buffer of their own that moves to the
// worker, which gives its memory back once the guest's files hold a copy
// (python_worker.js): the inputs may be a few hundred MiB, held once.
function pythonCallBuffer(n) {
  return Buffer.from(new ArrayBuffer(n, { maxByteLength: n }), 0, n);
}

const INPUT_BUFFERS_KEPT = 2;
const INPUT_BUFFER_STEP = 1 << 20;
const freeInputBuffers = [];

function takeInputBuffer(n) {
  let best = -1;
  freeInputBuffers.forEach((b, i) => {
    if (b.byteLength >= n && (best < 0 || b.byteLength < freeInputBuffers[best].byteLength)) best = i;
  });
  if (best >= 0) return freeInputBuffers.splice(best, 1)[0];
  return new SharedArrayBuffer(Math.max(1, Math.ceil(n / INPUT_BUFFER_STEP)) * INPUT_BUFFER_STEP);
}

// The largest buffers are the ones worth keeping warm.
function returnInputBuffer(b) {
  freeInputBuffers.push(b);
  freeInputBuffers.sort((x, y) => y.byteLength - x.byteLength);
  freeInputBuffers.length = Math.min(freeInputBuffers.length, INPUT_BUFFERS_KEPT);
}

// The least part read by blocking reads: below it a frame is one or two
// reads, and nothing is gained by holding up the loop.
const BLOCKING_READ_MIN = 256 * 1024;

// A read of the request's bytes, however it ended: the count read, 0 at the
// end of the input, or -1 when the read should be tried again later.
function readSome(view, at) {
  try {
    return fs.readSync(0, view, at, view.length - at, null);
  } catch (err) {
    if (err.code === 'EAGAIN' || err.code === 'EINTR') return -1;
    fatal(`reading a request: ${err.message}`);
  }
}

// The end of the input ends the sidecar: between requests as the host
// meant it, inside one as a request cut short, of which nothing is done.
function inputEnded(inside) {
  if (inside) fatal('the input ended inside a request');
  process.exit(0);
}

// Fills `view` from standard input, then calls `done`; `inside` when the
// bytes are not the first of a request.
function readFully(view, done, inside = true) {
  let at = 0;
  if (view.length >= BLOCKING_READ_MIN) {
    while (at < view.length) {
      const n = readSome(view, at);
      // A pipe left non-blocking was found empty: the rest is read as small
      // parts are, rather than by spinning here.
      if (n < 0) break;
      if (n === 0) inputEnded(true);
      at += n;
    }
    if (at === view.length) return done();
  }
  const step = () => {
    if (at === view.length) return done();
    fs.read(0, view, at, view.length - at, null, (err, n) => {
      if (err) {
        if (err.code === 'EAGAIN' || err.code === 'EINTR') return setTimeout(step, 1);
        fatal(`reading a request: ${err.message}`);
      }
      if (n === 0) inputEnded(inside || at > 0);
      at += n;
      step();
    });
  };
  step();
}

function readRequest() {
  const prefix = Buffer.allocUnsafeSlow(4);
  readFully(prefix, () => {
    const n = prefix.readUInt32LE(0);
    if (n > MAX_HEADER) fatal('request header too large');
    const text = Buffer.allocUnsafeSlow(n);
    readFully(text, () => {
      let h;
      try {
        h = JSON.parse(text.toString('utf8'));
      } catch (e) {
        fatal('request header is not JSON');
      }
      if (h === null || typeof h !== 'object') fatal('request header is not an object');
      const sizes = Array.isArray(h.blobs) ? h.blobs : [];
      if (!sizes.every((s) => Number.isInteger(s) && s >= 0)) fatal('bad blob sizes');
      const total = sizes.reduce((a, b) => a + b, 0);
      if (total > MAX_FRAME) fatal('bad blob sizes');
      const shared = h.op === 'call' && !python ? takeInputBuffer(total) : null;
      const all = shared ? Buffer.from(shared, 0, total) : python && h.op === 'call' ? pythonCallBuffer(total) : Buffer.allocUnsafeSlow(total);
      readFully(all, () => {
        let at = 0;
        const blobs = sizes.map((k) => { const b = all.subarray(at, at + k); at += k; return b; });
        handle(h, blobs, shared);
        readRequest();
      });
    });
  }, false);
}

readRequest();
