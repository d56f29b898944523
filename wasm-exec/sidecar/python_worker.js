'use strict';
// One Python run in its own worker (its own isolate): pyodide loaded into a
// fresh vm context, a realm that holds nothing of Node. pyodide's JavaScript
// bridge (`import js`, `run_js`) reaches that realm's global object and
// nothing else: no `process`, no `require`, no `import()`, no fetch. The
// realm sees a fixed world (Date, performance and random bytes never change)
// that is set before pyodide's code runs. From the call's start the
// JavaScript a script evaluates spends the interpreter's fuel (js_meter.js)
// and the buffers it makes count against the memory cap; it compiles no
// WebAssembly of its own (realm_meter.js says why).
//
// Every object handed into the realm is made by the realm itself: an object
// of this worker's own realm would lead through `.constructor.constructor`
// to this realm's Function, and from there to `process`. Host functions are
// kept in closures the realm's code cannot name, and answer primitives or
// bytes copied into the realm's own arrays.
//
// A worker first loads pyodide and waits (a warm realm), then serves one
// call and ends. The first worker of a sidecar only loads pyodide once
// without a snapshot and answers a memory snapshot of the freshly started
// interpreter; every worker that serves a call starts from that snapshot, so
// every run begins from the same state.
const { workerData, parentPort } = require('node:worker_threads');
const vm = require('node:vm');

const FIXED_MS = 946684800000;  // 2000-01-01T00:00:00Z

// A promise of the script's that is rejected and never handled (an async
// function stopped for fuel, say) is the script's affair: it must not end
// the worker before the run's answer has gone.
process.on('unhandledRejection', () => {});
const files = workerData.files;  // name -> Uint8Array
const label = Buffer.from(workerData.label, 'latin1');

// The realm's side of the world, as source evaluated inside it. `host` is
// read once and dropped.
const REALM_SETUP = `(function (host) {
  'use strict';
  const hostRead = host.read, hostDecode = host.decode, hostEncode = host.encode;
  const hostTimer = host.timer, hostDylink = host.dylink, hostModule = host.module;
  const hostMeterScript = host.meterScript, hostMeterFunction = host.meterFunction;
  const label = host.label;  // a string of one character per byte
  let randomAt = 0;
  const randomByte = () => { const b = label.charCodeAt(randomAt); randomAt = (randomAt + 1) % label.length; return b; };
  const copyIn = (bytes) => { const out = new Uint8Array(bytes.length); out.set(bytes); return out; };

  const D = Date;
  function FixedDate(...a) {
    if (!new.target) return new D(${FIXED_MS}).toString();
    return a.length ? new D(...a) : new D(${FIXED_MS});
  }
  FixedDate.prototype = D.prototype;
  FixedDate.now = () => ${FIXED_MS};
  FixedDate.UTC = D.UTC;
  FixedDate.parse = D.parse;
  Object.defineProperty(D.prototype, 'constructor', { value: FixedDate, writable: true, configurable: true });
  globalThis.Date = FixedDate;
  globalThis.performance = { now: () => 0, timeOrigin: ${FIXED_MS} };
  globalThis.crypto = { getRandomValues(view) { const u8 = new Uint8Array(view.buffer, view.byteOffset, view.byteLength); for (let i = 0; i < u8.length; i++) u8[i] = randomByte(); return view; } };
  Math.random = () => randomByte() / 256;

  // pyodide takes a realm without window, worker scope or Node for a shell,
  // and a shell's random bytes come from "os.system('head -c N /dev/urandom | base64')".
  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  globalThis.os = { system(cmd, args) {
    const m = /^head -c([0-9]+) [/]dev[/]urandom /.exec(String(args && args[1]));
    if (!m) throw new Error('there are no system commands here');
    const bytes = [];
    for (let i = 0; i < Number(m[1]); i++) bytes.push(randomByte());
    let out = '';
    for (let i = 0; i < bytes.length; i += 3) {
      const a = bytes[i], b = bytes[i + 1], c = bytes[i + 2];
      out += B64[a >> 2] + B64[((a & 3) << 4) | ((b ?? 0) >> 4)];
      out += b === undefined ? '=' : B64[((b & 15) << 2) | ((c ?? 0) >> 6)];
      out += c === undefined ? '=' : B64[c & 63];
    }
    return out;
  } };
  globalThis.read = (name) => hostRead(String(name), false);
  globalThis.readbuffer = (name) => copyIn(hostRead(String(name), true)).buffer;
  globalThis.load = () => { throw new Error('there is no loading of scripts here'); };
  globalThis.setTimeout = (fn, ms, ...args) => { hostTimer(() => fn(...args), Number(ms) || 0); return 1; };
  globalThis.clearTimeout = () => {};
  globalThis.queueMicrotask = (fn) => { Promise.resolve().then(fn); };
  const quiet = () => {};
  globalThis.console = { log: quiet, info: quiet, debug: quiet, warn: quiet, error: quiet, trace: quiet };
  globalThis.print = quiet;
  globalThis.printErr = quiet;
  globalThis.TextDecoder = class TextDecoder {
    constructor(encoding, options) { this.fatal = !!(options && options.fatal); }
    get encoding() { return 'utf-8'; }
    decode(input) {
      if (input === undefined) return '';
      const text = hostDecode(input, this.fatal);
      if (text === null) throw new TypeError('The encoded data was not valid for encoding utf-8');
      return text;
    }
  };
  globalThis.TextEncoder = class TextEncoder {
    get encoding() { return 'utf-8'; }
    encode(s) { return copyIn(hostEncode(String(s ?? ''))); }
    encodeInto(s, dest) {
      const text = String(s ?? '');
      let read = 0, written = 0;
      for (const ch of text) {
        const bytes = hostEncode(ch);
        if (written + bytes.length > dest.length) break;
        for (let i = 0; i < bytes.length; i++) dest[written + i] = bytes[i];
        written += bytes.length;
        read += ch.length;
      }
      return { read, written };
    }
  };

  // The interpreter module is the host's compiled one; its instance is made
  // here, so the instance, its memory and its functions belong to this realm.
  // pyodide reads only the module's dylink section, which it gets as bytes.
  let instance = null;
  let capHit = false;
  const instantiate = WebAssembly.instantiate;
  WebAssembly.instantiate = async (bytes, imports) => {
    meter.checkCompile();
    if (bytes && bytes.byteLength === 0 && instance === null) {
      instance = new WebAssembly.Instance(hostModule, imports);
      // Starting the interpreter is ours, not the script's: it runs on fuel
      // of its own, and the call's budget is set just before the script.
      if (instance.exports.quenmoor_fuel) instance.exports.quenmoor_fuel.value = 1n << 62n;
      return { instance, module: copyIn(hostDylink()) };
    }
    return instantiate(bytes, imports);
  };
  // Growth asked for from JavaScript beyond the declared maximum (the cap)
  // throws; it counts as the cap refusing growth.
  const meter = (${realmMeter})({
    fuel: () => instance && instance.exports.quenmoor_fuel,
    hitCap: () => { capHit = true; },
    meterScript: hostMeterScript,
    meterFunction: hostMeterFunction,
  });
  const grow = WebAssembly.Memory.prototype.grow;
  WebAssembly.Memory.prototype.grow = function (pages) {
    const n = meter.grown(this, pages);
    try { return grow.call(this, n); } catch (e) { capHit = true; throw e; }
  };
  return {
    fuel() { return instance && instance.exports.quenmoor_fuel; },
    // From here the script's JavaScript spends fuel and its buffers count (realm_meter.js).
    meter(cap) { meter.start(cap); },
    settle() { meter.settle(); },
    // The guest's random stream starts at the label's first byte when its
    // call begins, whatever starting the interpreter took.
    restartRandom() { randomAt = 0; },
    capHit() { return capHit || !!(instance && instance.exports.quenmoor_memory_cap_hit && instance.exports.quenmoor_memory_cap_hit.value); },
  };
})`;

function dylinkSection(module) {
  const sections = WebAssembly.Module.customSections(module, 'dylink.0');
  if (sections.length === 0) return new Uint8Array(0);
  const name = Buffer.from('dylink.0');
  const body = Buffer.concat([Buffer.from([name.length]), name, Buffer.from(sections[0])]);
  const size = [];
  let n = body.length;
  do { let b = n & 127; n >>>= 7; if (n) b |= 128; size.push(b); } while (n);
  return new Uint8Array(Buffer.concat([Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 0]), Buffer.from(size), body]));
}

// pyodide's two modules become scripts for the realm: `import.meta.url` a
// fixed name, the exports globals the loader below reads.
function asScript(source, name) {
  let s = source.replace(/import\.meta\.url/g, JSON.stringify('/quenmoor/' + name));
  s = s.replace(/export\s*default\s*_createPyodideModule;\s*$/, 'globalThis.__qm_create = _createPyodideModule;');
  s = s.replace(/export\s*\{([^}]*)\};?\s*(\/\/# sourceMappingURL=.*)?\s*$/, (m, names) =>
    'globalThis.__qm_loader = {' + names.split(',').map((p) => {
      const [a, b] = p.trim().split(/\s+as\s+/);
      return `${b || a}: ${a}`;
    }).join(', ') + '};');
  return s;
}

const context = vm.createContext(Object.create(null), { name: 'python guest', codeGeneration: { strings: true, wasm: true } });
const decoder = new TextDecoder('utf-8');
const fatalDecoder = new TextDecoder('utf-8', { fatal: true });
const encoder = new TextEncoder();
const realm = vm.runInContext(REALM_SETUP, context)({
  read(name, binary) {
    const base = name.slice(name.lastIndexOf('/') + 1);
    // The interpreter module is never read: the realm instantiates the
    // host's compiled one when pyodide asks for these empty bytes.
    const bytes = base === 'pyodide.asm.wasm' ? new Uint8Array(0) : files[base] || new Uint8Array(0);
    return binary ? bytes : decoder.decode(bytes);
  },
  decode(input, fatal) {
    try {
      const view = ArrayBuffer.isView(input) ? input : new Uint8Array(input);
      return (fatal ? fatalDecoder : decoder).decode(view);
    } catch {
      return null;
    }
  },
  encode: (s) => encoder.encode(s),
  timer: (fn, ms) => { setTimeout(() => { try { fn(); } catch {} }, ms); },
  dylink: () => dylinkSection(workerData.module),
  meterScript: (text) => meterJs.script(String(text)),
  meterFunction: (kind, params, body) => meterJs.func(String(kind), String(params), String(body)),
  module: workerData.module,
  label: label.toString('latin1'),
});

const RealmRuntimeError = vm.runInContext('WebAssembly.RuntimeError', context);
const RealmRangeError = vm.runInContext('RangeError', context);
const source = (name) => Buffer.from(files[name]).toString('utf8');
vm.runInContext(asScript(source('pyodide.asm.mjs'), 'pyodide.asm.mjs'), context, { filename: 'pyodide.asm.mjs' });
vm.runInContext(asScript(source('pyodide.mjs'), 'pyodide.mjs'), context, { filename: 'pyodide.mjs' });

// What loadPyodide gets; the start-up variables only (the run's own eight
// replace them all before the script starts).
context.__qm_options = {
  indexURL: '/quenmoor/',
  lockFileURL: '/quenmoor/pyodide-lock.json',
  env: { HOME: '/work', PYTHONHASHSEED: '0', PYTHONDONTWRITEBYTECODE: '1', PYTHONIOENCODING: 'utf-8', TZ: 'UTC' },
  _makeSnapshot: !workerData.snapshot,
  _loadSnapshot: workerData.snapshot ? vm.runInContext('(n) => new Uint8Array(n)', context)(workerData.snapshot.length) : undefined,
};
if (workerData.snapshot) context.__qm_options._loadSnapshot.set(workerData.snapshot);
vm.runInContext('__qm_options.createPyodideModule = __qm_create; delete globalThis.__qm_create;', context);
const loading = vm.runInContext(`(async () => {
  const options = globalThis.__qm_options;
  const loader = globalThis.__qm_loader;
  delete globalThis.__qm_options;
  delete globalThis.__qm_loader;
  return await loader.loadPyodide(options);
})()`, context);

// The run, as Python: the variables, the folders' view, argv, the script as
// __main__, and the exit code as CPython would report it.
const DRIVER = `
def __qm_run(env, argv):
    import os, sys, traceback
    os.environ.clear()
    for k, v in env:
        os.environ[k] = v
    os.chdir('/work')
    sys.argv = list(argv)
    sys.path[:] = ['/inputs/.runtime', '/inputs/.runtime/site-packages'] + [p for p in sys.path if p.startswith('/lib/')]
    main = argv[0]
    code = 0
    try:
        import importlib.util
        if importlib.util.find_spec('sitecustomize') is not None:
            import sitecustomize
        import runpy
        runpy.run_path(main, run_name='__main__')
    except SystemExit as e:
        c = e.code
        if c is None:
            code = 0
        elif isinstance(c, int):
            code = c
        else:
            print(c, file=sys.stderr)
            code = 1
    except BaseException as e:
        tb = e.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_filename != main:
            tb = tb.tb_next
        traceback.print_exception(type(e), e, tb)
        code = 1
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BaseException:
            pass
    return code & 0xffffffff
`;

function makeCapture(cap) {
  // The realm's own array: pyodide hands the bytes over in the realm's views.
  return vm.runInContext(`((cap) => {
    const chunks = [];
    let size = 0;
    return {
      write(buffer) {
        const room = cap - size;
        if (room <= 0) throw new Error('the output stream is full');
        const n = Math.min(room, buffer.length);
        chunks.push(buffer.slice(0, n));
        size += n;
        return n;
      },
      chunks() { return chunks; },
    };
  })`, context)(cap);
}

function bytesOf(capture) {
  return Buffer.concat(capture.chunks().map((c) => Buffer.from(c.buffer, c.byteOffset, c.byteLength)));
}

// /inputs: read-only, whatever the script tries (chmod included).
function makeReadOnly(FS, path) {
  const refuse = () => { throw new FS.ErrnoError(69); };  // EROFS
  const node = FS.lookupPath(path).node;
  const seal = (n) => {
    n.mode = (n.mode & ~0o7777) | (FS.isDir(n.mode) ? 0o555 : 0o444);
    n.node_ops = { ...n.node_ops, setattr: refuse, mknod: refuse, rename: refuse, unlink: refuse, rmdir: refuse, symlink: refuse };
    if (FS.isDir(n.mode)) for (const name of Object.keys(n.contents || {})) seal(n.contents[name]);
  };
  seal(node);
}

function writeTree(FS, root, entries) {
  for (const { path, bytes } of entries) {
    const full = root + '/' + path;
    FS.mkdirTree(full.slice(0, full.lastIndexOf('/')));
    FS.writeFile(full, bytes);
  }
}

const utf8Strict = new TextDecoder('utf-8', { fatal: true });
function byteOrder(a, b) { return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8')); }
function isWellFormed(name) {
  try { utf8Strict.decode(Buffer.from(name, 'utf8')); } catch { return false; }
  return !/[\uD800-\uDFFF]/.test(name.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g, ''));
}

// The files of /work, depth first in byte order of names, links skipped,
// stopping at the caller's limits.
function collect(FS, limits) {
  const files = [];
  const blobs = [];
  let limitHit = false;
  function walk(dir, prefix) {
    const names = FS.readdir(dir).filter((n) => n !== '.' && n !== '..').sort(byteOrder);
    for (const name of names) {
      if (!isWellFormed(name)) continue;
      const full = dir + '/' + name;
      const st = FS.lstat(full);
      if (FS.isLink(st.mode)) continue;
      if (FS.isDir(st.mode)) {
        if (!walk(full, prefix + name + '/')) return false;
        continue;
      }
      if (!FS.isFile(st.mode)) continue;
      if (st.size > limits.max_bytes || files.length >= limits.max_files) { limitHit = true; return false; }
      files.push({ path: prefix + name, blob: blobs.length });
      blobs.push(Buffer.from(FS.readFile(full)));
    }
    return true;
  }
  walk('/work', '');
  return limitHit ? { files: [], blobs: [], limitHit } : { files, blobs, limitHit };
}

function answer(outcome, blobs) {
  parentPort.postMessage({ outcome, blobs });
}

const timing = process.env.QM_PYTHON_TIMING ? (what) => process.stderr.write(`python ${what} ${Date.now() - started} ms\n`) : () => {};
const started = Date.now();

async function serve(py, message) {
  timing('call');
  const { call, blobs } = message;
  const FS = py.FS;
  const stdout = makeCapture(call.stdout_cap);
  const stderr = makeCapture(call.stderr_cap);
  py.setStdout({ write: (b) => stdout.write(b) });
  py.setStderr({ write: (b) => stderr.write(b) });
  py.setStdin({ stdin: () => undefined });
  const outcome = {};
  try {
    for (const folder of call.preopens || []) {
      FS.mkdirTree(folder.guest);
      writeTree(FS, folder.guest, (folder.files || []).map((f) => ({ path: f.path, bytes: blobs[f.blob] })));
    }
    // The runtime's packages and the program's own modules, beside the script.
    const runtime = Object.keys(files).filter((n) => n.startsWith('site-packages/'))
      .map((n) => ({ path: '.runtime/' + n, bytes: files[n] }));
    writeTree(FS, '/inputs', runtime);
    for (const folder of call.preopens || []) if (!folder.writable) makeReadOnly(FS, folder.guest);
  } catch (e) {
    return answer({ end: 'error', error: `setting up the guest's folders: ${e.message}` }, []);
  }
  const run = py.runPython(DRIVER + '\n__qm_run');
  const fuel = realm.fuel();
  realm.restartRandom();
  if (fuel) fuel.value = BigInt(call.fuel);
  realm.meter(Number.isSafeInteger(call.memory_cap) ? call.memory_cap : 0);
  parentPort.postMessage({ started: true });
  try {
    const env = (call.env || []).map(([k, v]) => [String(k), String(v)]);
    const args = (call.args || []).slice(1).map(String);
    const code = run(py.toPy(env), py.toPy(args));
    outcome.end = 'exit';
    outcome.exit_code = Number(code);
  } catch (e) {
    const left = fuel ? fuel.value : 0n;
    if (left < 0n || e instanceof RealmRuntimeError || (e && e.pyodide_fatal_error)) {
      outcome.end = 'trap';
      outcome.trap = String(e && e.message ? e.message : e).split('\n')[0];
    } else if (e instanceof RealmRangeError && /call stack/i.test(e.message)) {
      outcome.end = 'trap';
      outcome.trap = 'call stack exhausted';
    } else {
      outcome.end = 'error';
      outcome.error = String(e && e.message ? e.message : e).split('\n')[0];
    }
  }
  // Fuel spent (in JavaScript too) ends the run for fuel, also when the
  // script caught the refusal and went on to end by itself.
  realm.settle();
  if (fuel && fuel.value < 0n && outcome.end !== 'trap') {
    outcome.end = 'trap';
    outcome.trap = 'the fuel budget is spent';
    delete outcome.exit_code;
    delete outcome.error;
  }
  outcome.fuel_left = fuel ? fuel.value.toString() : null;
  outcome.cap_hit = realm.capHit();
  const out = call.collect && outcome.end === 'exit' && outcome.exit_code === 0
    ? collect(FS, call.collect) : { files: [], blobs: [], limitHit: false };
  outcome.files = out.files;
  outcome.files_limit_hit = out.limitHit;
  timing('ran');
  answer(outcome, [bytesOf(stdout), bytesOf(stderr), ...out.blobs]);
}

loading.then((py) => {
  timing('loaded');
  if (!workerData.snapshot) {
    const snapshot = py.makeMemorySnapshot();
    parentPort.postMessage({ snapshot: Buffer.from(snapshot.buffer, snapshot.byteOffset, snapshot.byteLength) });
    return;
  }
  parentPort.postMessage({ ready: true });
  parentPort.once('message', (m) => {
    serve(py, m).catch((e) => answer({ end: 'error', error: `the Python run failed: ${e && e.message}` }, []));
  });
}, (e) => {
  const error = `starting Python: ${String(e && e.message ? e.message : e).split('\n')[0]}`;
  parentPort.postMessage({ failed: error });
  parentPort.once('message', () => answer({ end: 'error', error }, []));
});
