'use strict';
// One guest call in its own worker (its own V8 isolate and realm): a fresh
// instance of the compiled module over our WASI preview 1 shim. The guest's
// world is fixed: the clocks never move, random bytes repeat one label, the
// standard streams and folders live in this worker's memory and nothing of
// the host's file system, network or processes is reachable from here.
const { workerData, parentPort } = require('node:worker_threads');

const E = {
  SUCCESS: 0, BADF: 8, EXIST: 20, FAULT: 21, INVAL: 28, IO: 29, ISDIR: 31, NAMETOOLONG: 37,
  NOENT: 44, NOSYS: 52, NOTDIR: 54, NOTEMPTY: 55, NOTSUP: 58, ROFS: 69, SPIPE: 70, XDEV: 75,
  NOTCAPABLE: 76, FBIG: 22,
};
const FILETYPE = { UNKNOWN: 0, DIR: 3, FILE: 4 };
const RIGHTS_ALL = 0x1fffffffn;
const WALL_CLOCK_NS = 946684800n * 1000000000n;
const MAX_FILE_BYTES = 512 * 1024 * 1024;

class ProcExit {
  constructor(code) { this.code = code; }
}

// The call arrives in a message once the worker is up: starting a worker
// costs more than many checks, so the sidecar starts the next one while
// this one waits. Everything below that belongs to the call is set by
// `begin`.
let call = null;
const label = Buffer.from(workerData.label, 'latin1');
let randomAt = 0;
let exitCode = null;
let memory = null;

// --- the in-memory folders -------------------------------------------------

function dirNode(writable) { return { dir: true, entries: new Map(), writable }; }
function fileNode(writable, data) { return { dir: false, data: data || Buffer.alloc(0), size: data ? data.length : 0, writable }; }

let inodeCounter = 1n;
const inodes = new WeakMap();
function inode(node) {
  if (!inodes.has(node)) inodes.set(node, inodeCounter++);
  return inodes.get(node);
}

// Names are kept as latin1 strings, one character per byte, so a guest's
// file names round-trip byte for byte whatever their encoding.
function buildPreopen(spec, blobs) {
  const root = dirNode(spec.writable);
  for (const f of spec.files || []) {
    const parts = f.path.split('/');
    let d = root;
    for (const part of parts.slice(0, -1)) {
      if (!d.entries.has(part)) d.entries.set(part, dirNode(spec.writable));
      d = d.entries.get(part);
    }
    d.entries.set(parts[parts.length - 1], fileNode(spec.writable, Buffer.from(blobs[f.blob])));
  }
  return { guest: spec.guest, root, writable: spec.writable, collect: !!spec.collect };
}

let preopens = [];

// --- descriptors -------------------------------------------------------------

class Capture {
  constructor(cap) { this.cap = cap; this.chunks = []; this.size = 0; }
  write(bytes) {
    const room = this.cap - this.size;
    if (room <= 0) return -1;
    const n = Math.min(room, bytes.length);
    this.chunks.push(Buffer.from(bytes.subarray(0, n)));
    this.size += n;
    return n;
  }
  bytes() { return Buffer.concat(this.chunks); }
}

let stdin = null;
let stdout = null;
let stderr = null;
const fds = new Map();
let nextFd = 3;

// A view of the input, not a copy: the sidecar read it into a buffer it
// shares with this worker, and keeps that buffer for later calls only once
// this worker has ended.
function asBuffer(bytes) {
  return bytes ? Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength) : Buffer.alloc(0);
}

function begin(c, blobs) {
  call = c;
  preopens = (call.preopens || []).map((p) => buildPreopen(p, blobs));
  stdin = { data: asBuffer(blobs[call.stdin_blob]), at: 0 };
  stdout = new Capture(call.stdout_cap);
  stderr = new Capture(call.stderr_cap);
  fds.set(0, { kind: 'stdin' });
  fds.set(1, { kind: 'out', capture: stdout });
  fds.set(2, { kind: 'out', capture: stderr });
  preopens.forEach((p, i) => fds.set(3 + i, { kind: 'node', node: p.root, preopen: p, path: '', at: 0, append: false, read: true, write: false, isPreopen: true }));
  nextFd = 3 + preopens.length;
  argvBytes = listOf(call.args || []);
  envBytes = listOf((call.env || []).map(([k, val]) => `${k}=${val}`));
}

// --- memory helpers ------------------------------------------------------------

function view() { return new DataView(memory.buffer); }
function bytesAt(ptr, len) {
  if (ptr + len > memory.buffer.byteLength) throw new RangeError('out of bounds');
  return new Uint8Array(memory.buffer, ptr, len);
}
function stringAt(ptr, len) { return Buffer.from(bytesAt(ptr, len)).toString('latin1'); }
function iovecs(ptr, n) {
  const v = view();
  const out = [];
  for (let i = 0; i < n; i++) out.push(bytesAt(v.getUint32(ptr + 8 * i, true), v.getUint32(ptr + 8 * i + 4, true)));
  return out;
}

// --- paths -----------------------------------------------------------------------

// Resolves a guest path relative to a folder descriptor, never above its
// preopened root: absolute paths and ".." past the root are refused.
function resolve(fd, path) {
  const base = fds.get(fd);
  if (!base || base.kind !== 'node' || !base.node.dir) return { error: base ? E.NOTDIR : E.BADF };
  if (path.length === 0) return { error: E.NOENT };
  if (path.startsWith('/')) return { error: E.NOTCAPABLE };
  const stack = [];
  let d = base.node;
  // Walk from the preopen's root so ".." can be checked against it.
  const root = base.preopen.root;
  const baseParts = base.path ? base.path.split('/') : [];
  const chain = [root];
  let cur = root;
  for (const part of baseParts) { cur = cur.entries.get(part); chain.push(cur); stack.push(part); }
  d = cur;
  const parts = path.split('/').filter((p) => p !== '' && p !== '.');
  if (parts.length === 0) return { parent: chain.length > 1 ? chain[chain.length - 2] : null, name: null, node: d, preopen: base.preopen, path: stack.join('/') };
  for (let i = 0; i < parts.length - 1; i++) {
    const part = parts[i];
    if (part === '..') {
      if (chain.length === 1) return { error: E.NOTCAPABLE };
      chain.pop(); stack.pop(); d = chain[chain.length - 1];
      continue;
    }
    const next = d.entries.get(part);
    if (!next) return { error: E.NOENT };
    if (!next.dir) return { error: E.NOTDIR };
    chain.push(next); stack.push(part); d = next;
  }
  let name = parts[parts.length - 1];
  if (name === '..') {
    if (chain.length === 1) return { error: E.NOTCAPABLE };
    chain.pop(); stack.pop();
    const node = chain[chain.length - 1];
    return { parent: chain.length > 1 ? chain[chain.length - 2] : null, name: stack[stack.length - 1] || null, node, preopen: base.preopen, path: stack.join('/') };
  }
  if (name.length > 255) return { error: E.NAMETOOLONG };
  const node = d.entries.get(name) || null;
  return { parent: d, name, node, preopen: base.preopen, path: [...stack, name].join('/') };
}

// --- filestat ---------------------------------------------------------------------

function writeFilestat(ptr, node) {
  const v = view();
  v.setBigUint64(ptr, 1n, true);
  v.setBigUint64(ptr + 8, inode(node), true);
  v.setUint8(ptr + 16, node.dir ? FILETYPE.DIR : FILETYPE.FILE);
  for (let i = 17; i < 24; i++) v.setUint8(ptr + i, 0);
  v.setBigUint64(ptr + 24, 1n, true);
  v.setBigUint64(ptr + 32, BigInt(node.dir ? 0 : node.size), true);
  v.setBigUint64(ptr + 40, WALL_CLOCK_NS, true);
  v.setBigUint64(ptr + 48, WALL_CLOCK_NS, true);
  v.setBigUint64(ptr + 56, WALL_CLOCK_NS, true);
}

function ensureCapacity(node, size) {
  if (size > MAX_FILE_BYTES) return false;
  if (size > node.data.length) {
    const grown = Buffer.alloc(Math.min(MAX_FILE_BYTES, Math.max(size, node.data.length * 2, 64)));
    node.data.copy(grown, 0, 0, node.size);
    node.data = grown;
  }
  return true;
}

function writeAt(node, at, bytes) {
  const end = at + bytes.length;
  if (!ensureCapacity(node, end)) return -1;
  if (at > node.size) node.data.fill(0, node.size, at);
  node.data.set(bytes, at);
  if (end > node.size) node.size = end;
  return bytes.length;
}

// --- the WASI preview 1 functions ----------------------------------------------------

function guard(fn) {
  return (...args) => {
    if (exitCode !== null) throw new ProcExit(exitCode);  // a guest that caught its exit stays exited
    try {
      return fn(...args);
    } catch (e) {
      if (e instanceof ProcExit) throw e;
      if (e instanceof RangeError) return E.FAULT;
      throw e;
    }
  };
}

function listOf(strings) { return strings.map((s) => Buffer.concat([Buffer.from(s, 'utf8'), Buffer.from([0])])); }
let argvBytes = [];
let envBytes = [];
function sizesGet(listOfCall) {
  return (countPtr, sizePtr) => {
    const list = listOfCall();
    const v = view();
    v.setUint32(countPtr, list.length, true);
    v.setUint32(sizePtr, list.reduce((a, b) => a + b.length, 0), true);
    return E.SUCCESS;
  };
}
function listGet(listOfCall) {
  return (ptrs, buf) => {
    const list = listOfCall();
    const v = view();
    let at = buf;
    list.forEach((b, i) => {
      v.setUint32(ptrs + 4 * i, at, true);
      bytesAt(at, b.length).set(b);
      at += b.length;
    });
    return E.SUCCESS;
  };
}

function fileOf(fd) {
  const f = fds.get(fd);
  if (!f) return { error: E.BADF };
  return { f };
}

const wasi = {
  args_sizes_get: sizesGet(() => argvBytes),
  args_get: listGet(() => argvBytes),
  environ_sizes_get: sizesGet(() => envBytes),
  environ_get: listGet(() => envBytes),
  clock_res_get(id, ptr) {
    if (id > 3) return E.INVAL;
    view().setBigUint64(ptr, 1000000n, true);
    return E.SUCCESS;
  },
  clock_time_get(id, _precision, ptr) {
    if (id > 3) return E.INVAL;
    view().setBigUint64(ptr, id === 0 ? WALL_CLOCK_NS : 0n, true);
    return E.SUCCESS;
  },
  fd_advise(fd) { return fds.has(fd) ? E.SUCCESS : E.BADF; },
  fd_allocate(fd, offset, len) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node' || f.node.dir) return E.BADF;
    if (!f.write) return E.BADF;
    const end = Number(offset + len);
    if (end > f.node.size) {
      if (!ensureCapacity(f.node, end)) return E.FBIG;
      f.node.data.fill(0, f.node.size, end);
      f.node.size = end;
    }
    return E.SUCCESS;
  },
  fd_close(fd) {
    if (!fds.has(fd)) return E.BADF;
    fds.delete(fd);
    return E.SUCCESS;
  },
  fd_datasync(fd) { return fds.has(fd) ? E.SUCCESS : E.BADF; },
  fd_sync(fd) { return fds.has(fd) ? E.SUCCESS : E.BADF; },
  fd_fdstat_get(fd, ptr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    const v = view();
    const type = f.kind === 'node' ? (f.node.dir ? FILETYPE.DIR : FILETYPE.FILE) : FILETYPE.UNKNOWN;
    v.setUint8(ptr, type);
    v.setUint8(ptr + 1, 0);
    v.setUint16(ptr + 2, f.append ? 1 : 0, true);
    v.setUint32(ptr + 4, 0, true);
    v.setBigUint64(ptr + 8, RIGHTS_ALL, true);
    v.setBigUint64(ptr + 16, RIGHTS_ALL, true);
    return E.SUCCESS;
  },
  fd_fdstat_set_flags(fd, flags) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind === 'node') f.append = (flags & 1) !== 0;
    return E.SUCCESS;
  },
  fd_fdstat_set_rights(fd) { return fds.has(fd) ? E.SUCCESS : E.BADF; },
  fd_filestat_get(fd, ptr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node') {
      const v = view();
      for (let i = 0; i < 64; i += 8) v.setBigUint64(ptr + i, 0n, true);
      return E.SUCCESS;
    }
    writeFilestat(ptr, f.node);
    return E.SUCCESS;
  },
  fd_filestat_set_size(fd, size) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node' || f.node.dir) return E.BADF;
    if (!f.write) return f.preopen.writable ? E.BADF : E.ROFS;
    const n = Number(size);
    if (n > f.node.size) {
      if (!ensureCapacity(f.node, n)) return E.FBIG;
      f.node.data.fill(0, f.node.size, n);
    }
    f.node.size = n;
    return E.SUCCESS;
  },
  fd_filestat_set_times(fd) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind === 'node' && !f.preopen.writable) return E.ROFS;
    return E.SUCCESS;  // the clock never moves, so there is nothing to record
  },
  fd_pread(fd, iovs, n, offset, nreadPtr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node') return E.SPIPE;
    if (f.node.dir) return E.ISDIR;
    let at = Number(offset);
    let total = 0;
    for (const iov of iovecs(iovs, n)) {
      const k = Math.max(0, Math.min(iov.length, f.node.size - at));
      iov.set(f.node.data.subarray(at, at + k));
      at += k; total += k;
      if (k < iov.length) break;
    }
    view().setUint32(nreadPtr, total, true);
    return E.SUCCESS;
  },
  fd_pwrite(fd, iovs, n, offset, nwrittenPtr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node') return E.SPIPE;
    if (f.node.dir) return E.ISDIR;
    if (!f.write) return f.preopen.writable ? E.BADF : E.ROFS;
    let at = Number(offset);
    let total = 0;
    for (const iov of iovecs(iovs, n)) {
      if (writeAt(f.node, at, iov) < 0) return E.FBIG;
      at += iov.length; total += iov.length;
    }
    view().setUint32(nwrittenPtr, total, true);
    return E.SUCCESS;
  },
  fd_prestat_get(fd, ptr) {
    const f = fds.get(fd);
    if (!f) return E.BADF;
    if (!f.isPreopen) return E.BADF;
    const v = view();
    v.setUint8(ptr, 0);
    v.setUint32(ptr + 4, Buffer.byteLength(f.preopen.guest), true);
    return E.SUCCESS;
  },
  fd_prestat_dir_name(fd, ptr, len) {
    const f = fds.get(fd);
    if (!f || !f.isPreopen) return E.BADF;
    const name = Buffer.from(f.preopen.guest);
    if (len < name.length) return E.NAMETOOLONG;
    bytesAt(ptr, name.length).set(name);
    return E.SUCCESS;
  },
  fd_read(fd, iovs, n, nreadPtr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    let total = 0;
    if (f.kind === 'stdin') {
      for (const iov of iovecs(iovs, n)) {
        const k = Math.min(iov.length, stdin.data.length - stdin.at);
        iov.set(stdin.data.subarray(stdin.at, stdin.at + k));
        stdin.at += k; total += k;
        if (k < iov.length) break;
      }
    } else if (f.kind === 'node') {
      if (f.node.dir) return E.ISDIR;
      if (!f.read) return E.BADF;
      for (const iov of iovecs(iovs, n)) {
        const k = Math.max(0, Math.min(iov.length, f.node.size - f.at));
        iov.set(f.node.data.subarray(f.at, f.at + k));
        f.at += k; total += k;
        if (k < iov.length) break;
      }
    } else {
      return E.BADF;
    }
    view().setUint32(nreadPtr, total, true);
    return E.SUCCESS;
  },
  fd_readdir(fd, buf, len, cookie, usedPtr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node' || !f.node.dir) return E.NOTDIR;
    const names = ['.', '..', ...[...f.node.entries.keys()].sort()];
    let at = 0;
    for (let i = Number(cookie); i < names.length && at < len; i++) {
      const name = Buffer.from(names[i], 'latin1');
      const child = i < 2 ? f.node : f.node.entries.get(names[i]);
      const head = Buffer.alloc(24);
      head.writeBigUInt64LE(BigInt(i + 1), 0);
      head.writeBigUInt64LE(inode(child), 8);
      head.writeUInt32LE(name.length, 16);
      head.writeUInt8(child.dir ? FILETYPE.DIR : FILETYPE.FILE, 20);
      const entry = Buffer.concat([head, name]);
      const k = Math.min(entry.length, len - at);
      bytesAt(buf + at, k).set(entry.subarray(0, k));
      at += k;
    }
    view().setUint32(usedPtr, at, true);
    return E.SUCCESS;
  },
  fd_renumber(from, to) {
    if (!fds.has(from) || !fds.has(to)) return E.BADF;
    fds.set(to, fds.get(from));
    fds.delete(from);
    return E.SUCCESS;
  },
  fd_seek(fd, offset, whence, newPtr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node') return E.SPIPE;
    if (f.node.dir) return E.ISDIR;
    const base = whence === 0 ? 0n : whence === 1 ? BigInt(f.at) : whence === 2 ? BigInt(f.node.size) : null;
    if (base === null) return E.INVAL;
    const next = base + offset;
    if (next < 0n || next > BigInt(MAX_FILE_BYTES)) return E.INVAL;
    f.at = Number(next);
    view().setBigUint64(newPtr, next, true);
    return E.SUCCESS;
  },
  fd_tell(fd, ptr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    if (f.kind !== 'node') return E.SPIPE;
    view().setBigUint64(ptr, BigInt(f.at), true);
    return E.SUCCESS;
  },
  fd_write(fd, iovs, n, nwrittenPtr) {
    const { f, error } = fileOf(fd);
    if (error) return error;
    let total = 0;
    if (f.kind === 'out') {
      for (const iov of iovecs(iovs, n)) {
        if (iov.length === 0) continue;
        const k = f.capture.write(iov);
        if (k < 0) {
          if (total === 0) return E.IO;  // the capture is full
          break;
        }
        total += k;
        if (k < iov.length) break;
      }
    } else if (f.kind === 'node') {
      if (f.node.dir) return E.ISDIR;
      if (!f.write) return f.preopen.writable ? E.BADF : E.ROFS;
      for (const iov of iovecs(iovs, n)) {
        if (f.append) f.at = f.node.size;
        if (writeAt(f.node, f.at, iov) < 0) return E.FBIG;
        f.at += iov.length; total += iov.length;
      }
    } else {
      return E.BADF;
    }
    view().setUint32(nwrittenPtr, total, true);
    return E.SUCCESS;
  },
  path_create_directory(fd, ptr, len) {
    const r = resolve(fd, stringAt(ptr, len));
    if (r.error) return r.error;
    if (!r.preopen.writable) return E.ROFS;
    if (r.node || !r.name) return E.EXIST;
    r.parent.entries.set(r.name, dirNode(true));
    return E.SUCCESS;
  },
  path_filestat_get(fd, _flags, ptr, len, out) {
    const r = resolve(fd, stringAt(ptr, len));
    if (r.error) return r.error;
    if (!r.node) return E.NOENT;
    writeFilestat(out, r.node);
    return E.SUCCESS;
  },
  path_filestat_set_times(fd, _flags, ptr, len) {
    const r = resolve(fd, stringAt(ptr, len));
    if (r.error) return r.error;
    if (!r.node) return E.NOENT;
    return r.preopen.writable ? E.SUCCESS : E.ROFS;
  },
  path_link(fd, _flags, ptr, len, fd2, ptr2, len2) {
    const from = resolve(fd, stringAt(ptr, len));
    const to = resolve(fd2, stringAt(ptr2, len2));
    if (from.error) return from.error;
    if (to.error) return to.error;
    if (!from.preopen.writable || !to.preopen.writable) return E.ROFS;
    if (from.preopen !== to.preopen) return E.XDEV;
    if (!from.node) return E.NOENT;
    if (from.node.dir) return E.NOTSUP;
    if (to.node) return E.EXIST;
    to.parent.entries.set(to.name, from.node);
    return E.SUCCESS;
  },
  path_open(fd, _dirflags, ptr, len, oflags, rightsBase, _rightsInh, fdflags, fdPtr) {
    const r = resolve(fd, stringAt(ptr, len));
    if (r.error) return r.error;
    const create = (oflags & 1) !== 0, directory = (oflags & 2) !== 0, excl = (oflags & 4) !== 0, trunc = (oflags & 8) !== 0;
    const wantsWrite = (rightsBase & (1n << 6n)) !== 0n || trunc || (fdflags & 1) !== 0;
    let node = r.node;
    if (node && create && excl) return E.EXIST;
    if (!node) {
      if (!create) return E.NOENT;
      if (!r.preopen.writable) return E.ROFS;
      if (!r.name) return E.EXIST;
      node = fileNode(true);
      r.parent.entries.set(r.name, node);
    }
    if (directory && !node.dir) return E.NOTDIR;
    if (node.dir && (trunc || (fdflags & 1) !== 0)) return E.ISDIR;
    const write = wantsWrite && !node.dir;
    if (write && !r.preopen.writable) return E.ROFS;
    if (trunc && !node.dir) node.size = 0;
    const newFd = nextFd++;
    fds.set(newFd, { kind: 'node', node, preopen: r.preopen, path: r.path, at: 0, append: (fdflags & 1) !== 0, read: true, write });
    view().setUint32(fdPtr, newFd, true);
    return E.SUCCESS;
  },
  path_readlink(fd, ptr, len) {
    const r = resolve(fd, stringAt(ptr, len));
    if (r.error) return r.error;
    return r.node ? E.INVAL : E.NOENT;  // there are no links in these folders
  },
  path_remove_directory(fd, ptr, len) {
    const r = resolve(fd, stringAt(ptr, len));
    if (r.error) return r.error;
    if (!r.node) return E.NOENT;
    if (!r.preopen.writable) return E.ROFS;
    if (!r.node.dir) return E.NOTDIR;
    if (!r.name) return E.INVAL;
    if (r.node.entries.size > 0) return E.NOTEMPTY;
    r.parent.entries.delete(r.name);
    return E.SUCCESS;
  },
  path_rename(fd, ptr, len, fd2, ptr2, len2) {
    const from = resolve(fd, stringAt(ptr, len));
    const to = resolve(fd2, stringAt(ptr2, len2));
    if (from.error) return from.error;
    if (to.error) return to.error;
    if (!from.node) return E.NOENT;
    if (!from.preopen.writable || !to.preopen.writable) return E.ROFS;
    if (from.preopen !== to.preopen) return E.XDEV;
    if (!from.name || !to.name) return E.INVAL;
    if (to.node) {
      if (to.node.dir !== from.node.dir) return to.node.dir ? E.ISDIR : E.NOTDIR;
      if (to.node.dir && to.node.entries.size > 0) return E.NOTEMPTY;
    }
    // A folder may not move into itself.
    if (from.node.dir && (to.path === from.path || to.path.startsWith(from.path + '/'))) return E.INVAL;
    from.parent.entries.delete(from.name);
    to.parent.entries.set(to.name, from.node);
    return E.SUCCESS;
  },
  path_symlink(_ptr, _len, fd, ptr2, len2) {
    const r = resolve(fd, stringAt(ptr2, len2));
    if (r.error) return r.error;
    return r.preopen.writable ? E.NOTSUP : E.ROFS;
  },
  path_unlink_file(fd, ptr, len) {
    const r = resolve(fd, stringAt(ptr, len));
    if (r.error) return r.error;
    if (!r.node) return E.NOENT;
    if (!r.preopen.writable) return E.ROFS;
    if (r.node.dir) return E.ISDIR;
    r.parent.entries.delete(r.name);
    return E.SUCCESS;
  },
  // The clock never moves, so every subscription is due at once.
  poll_oneoff(inPtr, outPtr, n, neventsPtr) {
    const v = view();
    for (let i = 0; i < n; i++) {
      const s = inPtr + 48 * i, e = outPtr + 32 * i;
      const tag = v.getUint8(s + 8);
      v.setBigUint64(e, v.getBigUint64(s, true), true);
      v.setUint16(e + 8, 0, true);
      v.setUint8(e + 10, tag);
      v.setBigUint64(e + 16, 0n, true);
      v.setUint16(e + 24, 0, true);
    }
    v.setUint32(neventsPtr, n, true);
    return E.SUCCESS;
  },
  proc_exit(code) {
    exitCode = code >>> 0;
    throw new ProcExit(exitCode);
  },
  proc_raise() { return E.NOSYS; },
  sched_yield() { return E.SUCCESS; },
  random_get(ptr, len) {
    const out = bytesAt(ptr, len);
    for (let i = 0; i < len; i++) {
      out[i] = label[randomAt];
      randomAt = (randomAt + 1) % label.length;
    }
    return E.SUCCESS;
  },
  sock_accept() { return E.NOTSUP; },
  sock_recv() { return E.NOTSUP; },
  sock_send() { return E.NOTSUP; },
  sock_shutdown() { return E.NOTSUP; },
};

const imports = { wasi_snapshot_preview1: {} };
for (const [name, fn] of Object.entries(wasi)) imports.wasi_snapshot_preview1[name] = guard(fn);

// --- output files ---------------------------------------------------------------------

const utf8 = new TextDecoder('utf-8', { fatal: true });
function validName(name) {
  try { utf8.decode(Buffer.from(name, 'latin1')); return true; } catch { return false; }
}

// The files of the writable folders, depth first in byte order of names,
// stopping at the caller's limits.
function collect(limits) {
  const files = [];
  const blobs = [];
  let limitHit = false;
  function walk(dir, prefix) {
    const names = [...dir.entries.keys()].sort();
    for (const name of names) {
      if (!validName(name)) continue;
      const node = dir.entries.get(name);
      const path = prefix + Buffer.from(name, 'latin1').toString('utf8');
      if (node.dir) {
        if (!walk(node, path + '/')) return false;
        continue;
      }
      if (node.size > limits.max_bytes || files.length >= limits.max_files) { limitHit = true; return false; }
      files.push({ path, blob: blobs.length });
      blobs.push(node.data.subarray(0, node.size));
    }
    return true;
  }
  for (const p of preopens) if (p.collect && !walk(p.root, '')) break;
  return limitHit ? { files: [], blobs: [], limitHit } : { files, blobs, limitHit };
}

// --- the call ---------------------------------------------------------------------------

// A fresh instance, or why there is none.
function instantiate() {
  const module = workerData.module;
  for (const imp of WebAssembly.Module.imports(module)) {
    if (imp.module !== 'wasi_snapshot_preview1' || imp.kind !== 'function' || !(imp.name in wasi))
      return { error: `the guest imports ${imp.module}.${imp.name}, which the sandbox does not offer` };
  }
  try {
    return { instance: new WebAssembly.Instance(module, imports) };
  } catch (e) {
    return { error: `instantiating the guest: ${e.message}` };
  }
}

// For a module without a start function (nothing of the guest runs when it
// is instantiated) the instance is made while the worker waits for its
// call, and its memory grown to the size asked for and touched, so the
// kernel's first touch of its pages is not paid by the call. Growth the
// module's maximum does not allow is left out.
function prepare() {
  const made = instantiate();
  const mem = made.instance && made.instance.exports.memory;
  if (workerData.memoryStart > 0 && mem instanceof WebAssembly.Memory) {
    const before = mem.buffer.byteLength;
    const pages = Math.ceil(workerData.memoryStart / 65536) - before / 65536;
    try {
      if (pages > 0) mem.grow(pages);
      new Uint8Array(mem.buffer, before).fill(0);
    } catch {}
  }
  return made;
}
const prepared = workerData.memoryStart > 0 ? prepare() : null;

function run() {
  parentPort.postMessage({ started: true });  // a start function runs at instantiation
  const made = prepared || instantiate();
  if (made.error) return { end: 'error', error: made.error };
  const x = made.instance.exports;
  memory = x.memory instanceof WebAssembly.Memory ? x.memory : new WebAssembly.Memory({ initial: 0 });
  if (typeof x._start !== 'function') return { end: 'error', error: 'the guest exports no _start function' };
  if (x.quenmoor_fuel) x.quenmoor_fuel.value = BigInt(call.fuel);
  const outcome = {};
  try {
    x._start();
    outcome.end = exitCode === null ? 'returned' : 'exit';
  } catch (e) {
    if (e instanceof ProcExit || exitCode !== null) {
      outcome.end = 'exit';
    } else if (e instanceof WebAssembly.RuntimeError) {
      outcome.end = 'trap';
      outcome.trap = e.message;
    } else if (e instanceof RangeError && /call stack/i.test(e.message)) {
      outcome.end = 'trap';
      outcome.trap = 'call stack exhausted';
    } else {
      outcome.end = 'error';
      outcome.error = String(e && e.message ? e.message : e);
    }
  }
  if (outcome.end === 'exit') outcome.exit_code = exitCode;
  outcome.fuel_left = x.quenmoor_fuel ? x.quenmoor_fuel.value.toString() : null;
  outcome.cap_hit = x.quenmoor_memory_cap_hit ? x.quenmoor_memory_cap_hit.value !== 0 : false;
  return outcome;
}

parentPort.once('message', (m) => {
  begin(m.call, m.blobs);
  const outcome = run();
  const out = call.collect && (outcome.end === 'returned' || (outcome.end === 'exit' && outcome.exit_code === 0))
    ? collect(call.collect) : { files: [], blobs: [], limitHit: false };
  outcome.files = out.files;
  outcome.files_limit_hit = out.limitHit;
  const blobs = [stdout.bytes(), stderr.bytes(), ...out.blobs];
  parentPort.postMessage({ outcome, blobs });
});
parentPort.postMessage({ ready: true });
