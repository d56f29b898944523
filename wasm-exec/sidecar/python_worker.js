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
// to this realm's Function, and from there to `process`. So bytes are
// copied into the realm's own arrays before pyodide keeps them, objects the
// realm keeps (loader options, file system operations, streams) are built
// by source evaluated inside it, and host functions are kept in closures the
// realm's code cannot name, catch everything, and answer only primitives,
// realm copies or errors the realm made. Once a script has run, the realm's
// prototypes may be anyone's, so the host hands its code nothing to call
// back with: what it reads from the realm afterwards it reads as data.
//
// A worker first loads pyodide and waits (a warm realm), then serves one
// call and ends. The first worker of a sidecar only loads pyodide once
// without a snapshot and answers a memory snapshot of the freshly started
// interpreter; every worker that serves a call starts from a snapshot, so
// every run begins from the same state.
const { workerData, parentPort } = require('node:worker_threads');
const vm = require('node:vm');
const { types } = require('node:util');
// What the worker needs of Node is held here; the globals that name Node
// (`require`, `process` and the module's own) go, so that an object of this
// realm that reached the guest would lead nowhere further. The process runs
// with code generation from strings refused everywhere but in the guest's
// realm, so this realm's Function, however reached, compiles nothing.
const node = { process, timing: !!process.env.QM_PYTHON_TIMING };
for (const name of ['require', 'module', 'exports', '__filename', '__dirname', 'process'])
  delete globalThis[name];

const FIXED_MS = 946684800000;  // 2000-01-01T00:00:00Z

// A promise of the script's that is rejected and never handled (an async
// function stopped for fuel, say) is the script's affair: it must not end
// the worker before the run's answer has gone.
node.process.on('unhandledRejection', () => {});
// The same for an exception no code of the realm catches (a finalizer's):
// Node's own report of it would inspect the thrown value, calling the
// script's code with Node's `inspect` and options, objects of this realm.
node.process.on('uncaughtException', () => {});
// name -> Uint8Array, read with own-property lookups only.
const files = Object.assign(Object.create(null), workerData.files);
const fileNamed = (name) => (Object.hasOwn(files, name) ? files[name] : null);
const label = Buffer.from(workerData.label, 'latin1');

// The realm's side of the world, as source evaluated inside it. `host` is
// read once and dropped.
const REALM_SETUP = `(function (host) {
  'use strict';
  const cross = host.cross;
  const hostRead = cross(host.read), hostDecode = cross(host.decode), hostEncode = cross(host.encode);
  const hostTimer = cross(host.timer), hostDylink = cross(host.dylink), hostModule = host.module;
  const hostMeterScript = cross(host.meterScript), hostMeterFunction = cross(host.meterFunction);
  const label = host.label;  // a string of one character per byte
  let randomAt = 0;
  const randomByte = () => { const b = label.charCodeAt(randomAt); randomAt = (randomAt + 1) % label.length; return b; };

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
  globalThis.readbuffer = (name) => hostRead(String(name), true).buffer;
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
    encode(s) { return hostEncode(String(s ?? '')); }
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
      return { instance, module: hostDylink() };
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
    // Whether the cap lets the host copy n bytes into the realm.
    allowCopy(n) { return meter.allow(n); },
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
  s = s.replace(/(^|[^\w$.])import\(/g, '$1__qm_import(');
  s = s.replace(/export\s*default\s*_createPyodideModule;\s*$/, 'globalThis.__qm_create = _createPyodideModule;');
  s = s.replace(/export\s*\{([^}]*)\};?\s*(\/\/# sourceMappingURL=.*)?\s*$/, (m, names) =>
    'globalThis.__qm_loader = {' + names.split(',').map((p) => {
      const [a, b] = p.trim().split(/\s+as\s+/);
      return `${b || a}: ${a}`;
    }).join(', ') + '};');
  return s;
}

const context = vm.createContext(Object.create(null), { name: 'python guest', codeGeneration: { strings: true, wasm: true } });

// What the host makes inside the realm, built before any of pyodide's or a
// script's code runs there, so later changes to the realm's globals do not
// reach it.
const REALM_TOOLS = `(() => {
  'use strict';
  const U8 = Uint8Array, E = Error, T = TypeError, R = RangeError, P = Promise, parse = JSON.parse;
  const apply = Reflect.apply, defineProperty = Object.defineProperty;
  const made = new WeakSet(), add = WeakSet.prototype.add, has = WeakSet.prototype.has;
  const errorOf = (kind, message) => {
    const e = new (kind === 'TypeError' ? T : kind === 'RangeError' ? R : E)(message);
    apply(add, made, [e]);
    return e;
  };
  // A host function as the realm's code calls it. Whatever the host throws
  // is caught here, in the realm: an error the host made through errorOf
  // goes on, anything else (an error of the host's realm, which only a host
  // that ran out of stack while handling a failure throws) is replaced by
  // one of the realm's. Should the stack run out here too, the error V8
  // makes is this realm's, since this code is.
  const cross = (hostFn) => function (...args) {
    try {
      return apply(hostFn, undefined, args);
    } catch (e) {
      if (apply(has, made, [e])) throw e;
      throw new R('Maximum call stack size exceeded');
    }
  };
  // pyodide's own import() (which loads its packages' scripts): there are no
  // modules to import here, and refusing in the realm asks nothing of the host.
  const noImport = () => new P((resolve, reject) => reject(errorOf('Error', 'there is no importing of modules here')));
  defineProperty(globalThis, '__qm_import', { value: noImport, writable: false, configurable: false, enumerable: false });
  // Code point order, which is the byte order of the names' UTF-8.
  const byteOrder = (a, b) => {
    const x = Array.from(a, (c) => c.codePointAt(0)), y = Array.from(b, (c) => c.codePointAt(0));
    for (let i = 0; i < x.length && i < y.length; i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  };
  // pyodide's word that the interpreter failed for good (a stack exhausted
  // half-way through a call between Python and JavaScript, say), however
  // the script's code went on afterwards: how its run ended, as text.
  let fatal = null;
  const indexOf = String.prototype.indexOf, slice = String.prototype.slice, S = String;
  const onFatal = (e) => {
    if (fatal !== null) return;
    fatal = 'the interpreter failed';
    try {
      // No regular expression: this may run at the end of the stack.
      const message = S(e && e.message ? e.message : e);
      const line = apply(slice, message, [0, apply(indexOf, message, ['\\n']) >>> 0]);
      fatal = e instanceof R && apply(indexOf, line, ['call stack']) >= 0 ? 'call stack exhausted' : fatal + ': ' + line;
    } catch {}
  };
  const wellFormed = (name) => !/[\\uD800-\\uDFFF]/.test(name.replace(/[\\uD800-\\uDBFF][\\uDC00-\\uDFFF]/g, ''));
  // The files' storage (realm_files.js), its intrinsics taken here too.
  const files = (${realmFiles})();
  return {
    bytes: (n) => new U8(n),
    onFatal,
    fatal: () => fatal,
    error: errorOf,
    cross,
    options(json, snapshotLength) {
      const o = parse(json);
      if (snapshotLength > 0) o._loadSnapshot = new U8(snapshotLength);
      return o;
    },
    // A standard stream's capture: what fits goes to the host at once, so a
    // run stopped from outside still has what it wrote.
    capture(cap, kind, hostWrite) {
      const hostOut = cross(hostWrite);
      let size = 0;
      return {
        write(buffer) {
          const room = cap - size;
          if (room <= 0) throw new E('the output stream is full');
          const n = Math.min(room, buffer.length);
          hostOut(kind, buffer, n);
          size += n;
          return n;
        },
      };
    },
    stdin: () => ({ stdin: () => undefined }),
    files,
    // A folder read-only, whatever the script tries (chmod included).
    seal(FS, path) {
      const refuse = () => { throw new FS.ErrnoError(69); };  // EROFS
      const seal = (n) => {
        n.mode = (n.mode & ~0o7777) | (FS.isDir(n.mode) ? 0o555 : 0o444);
        n.node_ops = { ...n.node_ops, setattr: refuse, mknod: refuse, rename: refuse, unlink: refuse, rmdir: refuse, symlink: refuse };
        if (FS.isDir(n.mode)) for (const name of Object.keys(n.contents || {})) seal(n.contents[name]);
      };
      seal(FS.lookupPath(path).node);
    },
    // The files of a folder, depth first in byte order of names, links and
    // names that are not Unicode skipped, stopping at the limits. Only what
    // the files' storage holds is handed over, each of its buffers once: a
    // file pointed at any other array ends the run.
    collect(FS, root, maxFiles, maxBytes) {
      const found = [];
      let limitHit = false;
      const walk = (dir, prefix) => {
        const names = FS.readdir(dir).filter((n) => n !== '.' && n !== '..').sort(byteOrder);
        for (const name of names) {
          if (!wellFormed(name)) continue;
          const full = dir + '/' + name;
          const st = FS.lstat(full);
          if (FS.isLink(st.mode)) continue;
          if (FS.isDir(st.mode)) {
            if (!walk(full, prefix + name + '/')) return false;
            continue;
          }
          if (!FS.isFile(st.mode)) continue;
          if (st.size > maxBytes || found.length >= maxFiles) { limitHit = true; return false; }
          // A file is handed over as it lies in the storage, a view of its
          // buffer and the length in use, which the host reads as data: a
          // copy made here would be charged to the script's cap.
          const node = FS.lookupPath(full).node;
          const bytes = files.held(node);
          if (bytes === null) throw new E('the file ' + prefix + name + ' is not held by the file system');
          found.push({ path: prefix + name, bytes, length: node.usedBytes });
        }
        return true;
      };
      walk(root, '');
      return limitHit ? { files: [], limitHit } : { files: found, limitHit };
    },
  };
})()`;
// Every script compiled into the realm refuses import() with an error of
// the realm's (the JS meter refuses it in a script's own JavaScript, and
// pyodide's calls go to the realm's refusal); without the callback, Node
// would reject with an error of this realm.
let realmMade = null;
const refuseImport = () => {
  throw realmMade.error('Error', 'there is no importing of modules here');
};
const inRealm = (source, filename) => vm.runInContext(source, context, { filename, importModuleDynamically: refuseImport });
realmMade = inRealm(REALM_TOOLS, 'realm tools');

// This realm's own intrinsics, for reading the realm's values as data: a
// realm object's methods may be the script's by the time they are read.
const TypedArray = Object.getPrototypeOf(Uint8Array);
const getter = (proto, key) => Object.getOwnPropertyDescriptor(proto, key).get;
const taBuffer = getter(TypedArray.prototype, 'buffer');
const taOffset = getter(TypedArray.prototype, 'byteOffset');
const taBytes = getter(TypedArray.prototype, 'byteLength');
const dvBuffer = getter(DataView.prototype, 'buffer');
const dvOffset = getter(DataView.prototype, 'byteOffset');
const dvBytes = getter(DataView.prototype, 'byteLength');
const setBytes = Uint8Array.prototype.set;
const abResizable = getter(ArrayBuffer.prototype, 'resizable');
const abResize = ArrayBuffer.prototype.resize;
const globalValue = Object.getOwnPropertyDescriptor(WebAssembly.Global.prototype, 'value');

// A view of this realm over the bytes of a buffer or view of any realm.
function viewOf(v) {
  if (types.isTypedArray(v)) return new Uint8Array(taBuffer.call(v), taOffset.call(v), taBytes.call(v));
  if (types.isDataView(v)) return new Uint8Array(dvBuffer.call(v), dvOffset.call(v), dvBytes.call(v));
  if (types.isAnyArrayBuffer(v)) return new Uint8Array(v);
  throw new TypeError('The "input" argument must be an instance of ArrayBuffer or ArrayBufferView');
}

const CAP_REACHED = 'Array buffer allocation failed: the 512MB memory cap is reached';

// What the guest's files may hold together, its inputs included, beside the
// script's memory cap: what the sidecar's data limit (confine.h) leaves
// beside the cap, the guest's memory and the rest of the process. The host
// bounds a run's answer by it too (kPythonFilesAllowance, guest.h).
const FILE_STORAGE_BYTES = 512 * 1024 * 1024;

// The buffer under a view shrunk to nothing when it is resizable, which
// hands its memory back at once; any other is left to the collector.
function emptyBuffer(view) {
  try {
    const b = taBuffer.call(view);
    if (abResizable.call(b) === true) abResize.call(b, 0);
  } catch {}
}

// A copy in an array the realm made. From the call's start it is charged to
// the script's cap like any buffer the script makes itself.
function toRealm(bytes) {
  if (realm.allowCopy(bytes.length) !== true) throw new RangeError(CAP_REACHED);
  const out = realmMade.bytes(bytes.length);
  setBytes.call(out, bytes);
  return out;
}

// A host function as the realm may call it: whatever goes wrong inside
// comes out as an error the realm made, carrying only a message.
function guard(fn) {
  return function (...args) {
    try {
      return fn(...args);
    } catch (e) {
      let kind = 'Error', message = 'the host refused the request';
      if (e instanceof Error) {
        kind = e instanceof TypeError ? 'TypeError' : e instanceof RangeError ? 'RangeError' : 'Error';
        message = String(e.message);
      }
      throw realmMade.error(kind, message);
    }
  };
}

const need = (ok, what) => { if (!ok) throw new TypeError(what); };
const decoder = new TextDecoder('utf-8');
const fatalDecoder = new TextDecoder('utf-8', { fatal: true });
const encoder = new TextEncoder();
const EMPTY = new Uint8Array(0);
const dylink = dylinkSection(workerData.module);

// The call's standard streams, written where the sidecar's main thread can
// read them whenever the call ends: two lengths, then each stream's room.
let output = null;
function writeOutput(kind, bytes, n) {
  need(output !== null, 'there is no output stream');
  need(kind === 0 || kind === 1, 'there is no such stream');
  const view = viewOf(bytes);
  const count = Math.min(view.length, Math.max(0, Math.trunc(Number(n)) || 0));
  const lengths = new Int32Array(output.buffer, 0, 2);
  const at = Atomics.load(lengths, kind);
  const room = (kind === 0 ? output.stdoutCap : output.stderrCap) - at;
  const take = Math.min(count, Math.max(0, room));
  const base = 8 + (kind === 0 ? 0 : output.stdoutCap) + at;
  new Uint8Array(output.buffer, base, take).set(view.subarray(0, take));
  Atomics.store(lengths, kind, at + take);
}

const realm = inRealm(REALM_SETUP, 'realm setup')({
  read: guard((name, binary) => {
    need(typeof name === 'string', 'a file name is text');
    const base = name.slice(name.lastIndexOf('/') + 1);
    // The interpreter module is never read: the realm instantiates the
    // host's compiled one when pyodide asks for these empty bytes.
    const bytes = base === 'pyodide.asm.wasm' ? EMPTY : fileNamed(base) || EMPTY;
    return binary ? toRealm(bytes) : decoder.decode(bytes);
  }),
  // Text, or null for bytes that are not UTF-8 when that is fatal.
  decode: guard((input, fatal) => {
    const view = viewOf(input);
    try {
      return (fatal ? fatalDecoder : decoder).decode(view);
    } catch {
      return null;
    }
  }),
  encode: guard((s) => {
    need(typeof s === 'string', 'only text is encoded');
    return toRealm(encoder.encode(s));
  }),
  timer: guard((fn, ms) => {
    need(typeof fn === 'function', 'a timer needs a function');
    const wait = Math.min(Math.max(0, Math.trunc(Number(ms)) || 0), 2 ** 31 - 1);
    setTimeout(() => { if (!answered) try { fn(); } catch {} }, wait);
  }),
  dylink: guard(() => toRealm(dylink)),
  meterScript: guard((text) => {
    need(typeof text === 'string', 'only text is evaluated');
    return meterJs.script(text);
  }),
  meterFunction: guard((kind, params, body) => {
    need(typeof kind === 'string' && typeof params === 'string' && typeof body === 'string', 'only text is evaluated');
    return meterJs.func(kind, params, body);
  }),
  module: workerData.module,
  label: label.toString('latin1'),
  cross: realmMade.cross,
});
const hostOut = guard(writeOutput);

const RealmRuntimeError = inRealm('WebAssembly.RuntimeError', 'realm');
const RealmRangeError = inRealm('RangeError', 'realm');
const RealmError = inRealm('Error', 'realm');
const source = (name) => Buffer.from(files[name]).toString('utf8');
inRealm(asScript(source('pyodide.asm.mjs'), 'pyodide.asm.mjs'), 'pyodide.asm.mjs');
inRealm(asScript(source('pyodide.mjs'), 'pyodide.mjs'), 'pyodide.mjs');

// What loadPyodide gets, made by the realm; the start-up variables only
// (the run's own eight replace them all before the script starts).
const snapshotIn = workerData.snapshot ? viewOf(workerData.snapshot) : null;
const loaderOptions = realmMade.options(JSON.stringify({
  indexURL: '/quenmoor/',
  lockFileURL: '/quenmoor/pyodide-lock.json',
  env: { HOME: '/work', PYTHONHASHSEED: '0', PYTHONDONTWRITEBYTECODE: '1', PYTHONIOENCODING: 'utf-8', TZ: 'UTC' },
  _makeSnapshot: !snapshotIn,
}), snapshotIn ? snapshotIn.length : 0);
if (snapshotIn) setBytes.call(loaderOptions._loadSnapshot, snapshotIn);
const loading = inRealm(`(async (options) => {
  const loader = globalThis.__qm_loader;
  options.createPyodideModule = globalThis.__qm_create;
  delete globalThis.__qm_create;
  delete globalThis.__qm_loader;
  return await loader.loadPyodide(options);
})`, 'loader')(loaderOptions);

// The run, as Python: the variables, the folders' view, argv, the script as
// __main__, and the exit code as CPython would report it.
const DRIVER = `
def __qm_run(env_json, argv_json):
    import json, os, sys, traceback
    env = json.loads(env_json)
    argv = json.loads(argv_json)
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

// The run's answer ends the worker: nothing of the realm (a timer, a
// finalizer, a promise's job) runs once the run has answered. Each part has
// an array of its own, moved to the main thread rather than copied.
let answered = false;
function answer(outcome, blobs) {
  answered = true;
  parentPort.postMessage({ outcome, blobs }, blobs.map((b) => b.buffer));
  node.process.exit(0);
}

const timing = node.timing ? (what) => node.process.stderr.write(`python ${what} ${Date.now() - started} ms\n`) : () => {};
const started = Date.now();

// A realm value's text, read as data: whatever it is, a string comes back.
function textOf(v) {
  try {
    return String(v && v.message ? v.message : v).split('\n')[0];
  } catch {
    return 'the script ended with a value that is not text';
  }
}

// The files the script left, copied out of the realm. The walk runs in the
// realm, on whatever the script made of it; the host reads its answer as
// data and keeps to the limits itself, the files together within what
// their storage may hold.
function collect(FS, limits) {
  const maxFiles = Number(limits.max_files), maxBytes = Number(limits.max_bytes);
  const maxTotal = Math.min(Number(limits.max_total) || 0, FILE_STORAGE_BYTES);
  let total = 0;
  const found = realmMade.collect(FS, '/work', maxFiles, maxBytes);
  if (found.limitHit === true) return { files: [], blobs: [], limitHit: true };
  const list = found.files;
  const count = Number(list.length);
  if (!(count <= maxFiles)) return { files: [], blobs: [], limitHit: true };
  const files = [], blobs = [];
  for (let i = 0; i < count; i++) {
    const f = list[i];
    const path = String(f.path);
    const whole = viewOf(f.bytes);
    const length = Number(f.length);
    if (!Number.isSafeInteger(length) || length < 0 || length > whole.length)
      throw new TypeError(`the file ${path} is not as long as the file system says`);
    if (length > maxBytes) return { files: [], blobs: [], limitHit: true };
    total += length;
    if (total > maxTotal) throw new TypeError('the files the script left hold more than their storage may');
    files.push({ path, blob: blobs.length });
    blobs.push(new Uint8Array(whole.subarray(0, length)));  // an array of its own, to be moved
    // The file's storage goes as its copy is made, so the files are held
    // about once however many there are.
    emptyBuffer(whole);
  }
  return { files, blobs, limitHit: false };
}

// The guest's fuel global, read and set with this realm's own accessors.
const fuelValue = (g) => { try { const v = globalValue.get.call(g); return typeof v === 'bigint' ? v : null; } catch { return null; } };

async function serve(py, message) {
  timing('call');
  const { call, blobs } = message;
  const stdoutCap = Number(call.stdout_cap), stderrCap = Number(call.stderr_cap);
  if (!(message.output instanceof SharedArrayBuffer) || message.output.byteLength !== 8 + stdoutCap + stderrCap)
    return answer({ end: 'error', error: 'the call has no room for its output' }, []);
  output = { buffer: message.output, stdoutCap, stderrCap };
  const FS = py.FS;
  py.setStdout(realmMade.capture(stdoutCap, 0, hostOut));
  py.setStderr(realmMade.capture(stderrCap, 1, hostOut));
  py.setStdin(realmMade.stdin());
  const outcome = {};
  // Every file the guest sees, its inputs too, is kept in the files'
  // storage, charged to its allowance.
  const place = (path, bytes) => setBytes.call(realmMade.files.place(FS, path, bytes.length), bytes);
  try {
    realmMade.files.install(FS, FILE_STORAGE_BYTES);
    for (const folder of call.preopens || []) {
      FS.mkdirTree(String(folder.guest));
      for (const f of folder.files || []) place(String(folder.guest) + '/' + String(f.path), viewOf(blobs[f.blob]));
    }
    // The runtime's packages and the program's own modules, beside the script.
    for (const name of Object.keys(files))
      if (name.startsWith('site-packages/')) place('/inputs/.runtime/' + name, files[name]);
    for (const folder of call.preopens || []) if (!folder.writable) realmMade.seal(FS, String(folder.guest));
  } catch (e) {
    return answer({ end: 'error', error: `setting up the guest's folders: ${textOf(e)}` }, []);
  }
  // The call's parts came as one buffer of their own (main.js), which the
  // guest's files now hold a copy of: given back at once.
  for (const b of blobs) emptyBuffer(b);
  timing('folders');
  const run = py.runPython(DRIVER + '\n__qm_run');
  timing('driver');
  const fuel = realm.fuel();
  realm.restartRandom();
  if (fuel) globalValue.set.call(fuel, BigInt(call.fuel));
  // The worker's heap has its own share of the cap; JavaScript's buffers
  // get the rest.
  const cap = Number.isSafeInteger(call.memory_cap) ? call.memory_cap : 0;
  realm.meter(Math.max(0, cap - workerData.heapBytes));
  parentPort.postMessage({ started: true });
  try {
    const env = (call.env || []).map(([k, v]) => [String(k), String(v)]);
    const args = (call.args || []).slice(1).map(String);
    const code = run(JSON.stringify(env), JSON.stringify(args));
    outcome.end = 'exit';
    outcome.exit_code = typeof code === 'number' ? code : Number(textOf(code));
  } catch (e) {
    const left = fuel ? fuelValue(fuel) : 0n;
    let fatal = false, runtimeError = false, rangeError = false, realmError = false;
    try {
      fatal = !!(e && e.pyodide_fatal_error);
      runtimeError = e instanceof RealmRuntimeError;
      rangeError = e instanceof RealmRangeError && /call stack/i.test(textOf(e));
      realmError = e instanceof RealmError;
    } catch {}
    if ((left !== null && left < 0n) || runtimeError || fatal) {
      outcome.end = 'trap';
      outcome.trap = textOf(e);
    } else if (rangeError) {
      outcome.end = 'trap';
      outcome.trap = 'call stack exhausted';
    } else if (realmError) {
      // The driver catches whatever Python raises: an error of the realm
      // that still reaches here is pyodide's bridge failing under the
      // script (a call between Python and JavaScript cut short at the end
      // of the stack leaves the interpreter's lock taken from it), which
      // ends the run as the interpreter's failure, not the host's.
      outcome.end = 'trap';
      outcome.trap = 'the interpreter failed: ' + textOf(e);
    } else {
      outcome.end = 'error';
      outcome.error = textOf(e);
    }
  }
  // An interpreter that failed for good ended the run there, whatever the
  // script did after. pyodide then turns its functions into getters that
  // throw, before it tells `on_fatal`; a failure it could not tell had no
  // room on the stack even for that call.
  let fatalEnd = null;
  try { fatalEnd = realmMade.fatal(); } catch {}
  if (fatalEnd === null) {
    const d = Object.getOwnPropertyDescriptor(py, 'runPython');
    if (d && typeof d.get === 'function') fatalEnd = 'call stack exhausted';
  }
  if (typeof fatalEnd === 'string' && outcome.end !== 'trap') {
    outcome.end = 'trap';
    outcome.trap = fatalEnd;
    delete outcome.exit_code;
    delete outcome.error;
  }
  // Fuel spent (in JavaScript too) ends the run for fuel, also when the
  // script caught the refusal and went on to end by itself.
  try { realm.settle(); } catch {}
  const left = fuel ? fuelValue(fuel) : null;
  if (left !== null && left < 0n && outcome.end !== 'trap') {
    outcome.end = 'trap';
    outcome.trap = 'the fuel budget is spent';
    delete outcome.exit_code;
    delete outcome.error;
  }
  outcome.fuel_left = left === null ? null : left.toString();
  let capHit = false;
  try { capHit = realm.capHit() === true || realmMade.files.refused() === true; } catch {}
  outcome.cap_hit = capHit;
  let out = { files: [], blobs: [], limitHit: false };
  if (call.collect && outcome.end === 'exit' && outcome.exit_code === 0) {
    try {
      out = collect(FS, call.collect);
    } catch (e) {
      // The file system is the script's, to make unreadable if it likes:
      // that is the way its run ended, not the host's failure.
      outcome.end = 'trap';
      outcome.trap = `the files the script left could not be read: ${textOf(e)}`;
      delete outcome.exit_code;
      try { outcome.cap_hit = realm.capHit() === true || realmMade.files.refused() === true; } catch {}
      out = { files: [], blobs: [], limitHit: false };
    }
  }
  outcome.files = out.files;
  outcome.files_limit_hit = out.limitHit;
  timing('ran');
  answer(outcome, out.blobs);
}

loading.then((py) => {
  timing('loaded');
  py._api.on_fatal = realmMade.onFatal;
  if (!workerData.snapshot) {
    const snapshot = py.makeMemorySnapshot();
    parentPort.postMessage({ snapshot: Buffer.from(viewOf(snapshot)) });
    return;
  }
  parentPort.postMessage({ ready: true });
  parentPort.once('message', (m) => {
    serve(py, m).catch((e) => answer({ end: 'error', error: `the Python run failed: ${textOf(e)}` }, []));
  });
}, (e) => {
  const error = `starting Python: ${textOf(e)}`;
  parentPort.postMessage({ failed: error });
  parentPort.once('message', () => answer({ end: 'error', error }, []));
});
