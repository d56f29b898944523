// The storage of the realm's in-memory files: an allowance of its own,
// beside the script's memory cap, that every byte a file holds is charged
// to before the file holds it, and that gets back what a file gives up.
//
// pyodide's file system keeps a file's bytes in one array that it replaces
// as the file grows (about nine times the file, for one written in small
// pieces) and drops to the collector. Here a file's bytes live in a
// resizable buffer made by this code and grown or shrunk in place: what a
// shrink gives up the system takes back at once, so it is credited exactly,
// without waiting on the collector. A script reaches every file's buffer
// (the file system is its own), and that is harmless: a buffer holds what
// it was charged for, no script can resize one (the prototype's `resize`
// refuses them), and a buffer shrunk to nothing holds nothing, whoever
// keeps it. A file that outgrows its buffer moves to a larger one and the
// old one is shrunk to nothing; buffers shrunk to nothing serve later
// files, so the number made stays near the number of files at once. A move
// is charged for what the file grows by: the old buffer's charge passes to
// the new one, which holds its bytes (for the moment of the copy both are
// there, at most the largest size a file moves from beside the allowance).
//
// A script can also point a file at any array at all, or several files at
// one: the files the host collects are read only from buffers of this
// storage, each buffer once, so that they never hold more than was charged.
//
// Its source is evaluated inside the guest's realm before any of pyodide's
// or a script's code runs there (python_worker.js), so the intrinsics it
// takes are the realm's own.
function realmFiles() {
  const apply = Reflect.apply, defineProperty = Object.defineProperty, ownProperty = Object.getOwnPropertyDescriptor;
  const hasOwn = Object.prototype.hasOwnProperty, ToNumber = Number, trunc = Math.trunc, finite = Number.isFinite;
  const max = Math.max, min = Math.min;
  const AB = ArrayBuffer, Bytes = Uint8Array, Wrong = TypeError;
  const weakHas = WeakSet.prototype.has, weakAdd = WeakSet.prototype.add, weakDelete = WeakSet.prototype.delete;
  const getter = (proto, key) => ownProperty(proto, key).get;
  const abLength = getter(AB.prototype, 'byteLength'), abMax = getter(AB.prototype, 'maxByteLength');
  const resizeBuffer = AB.prototype.resize;
  const TypedArray = Object.getPrototypeOf(Uint8Array);
  const taBuffer = getter(TypedArray.prototype, 'buffer');
  const taOffset = getter(TypedArray.prototype, 'byteOffset');
  const taBytes = getter(TypedArray.prototype, 'byteLength');
  const taSet = TypedArray.prototype.set, taFill = TypedArray.prototype.fill;

  const PAGE = 4096;
  // Buffers are made in sizes of 1 MiB times a power of four up to 64 MiB,
  // and larger ones as large as the whole allowance: a file written in
  // small pieces moves a few times, copying about what it holds in all, and
  // never once it is past 64 MiB.
  const SMALLEST = 1 << 20, MOVES_UP_TO = 64 << 20;
  // What buffers may reserve of the address space, and how many may be
  // made: a reservation costs no memory, but the process has only so much
  // address space and so many mappings.
  const RESERVABLE = 64 * 2 ** 30;
  const MOST_BUFFERS = 8192;
  const ENOSPC = 51;

  const ours = new WeakSet();  // the buffers made here
  const kept = new WeakSet();  // those of them shrunk to nothing, waiting for a file
  const collected = new WeakSet();  // those the host has collected a file from
  const emptied = { __proto__: null };  // per size, buffers shrunk to nothing
  let left = 0, whole = 0, reservable = RESERVABLE, made = 0, refused = false;
  let ErrnoError = null;
  const refuse = () => {
    refused = true;
    throw new ErrnoError(ENOSPC);
  };
  const toIndex = (x) => { const n = trunc(ToNumber(x)); return finite(n) && n > 0 ? n : 0; };
  const pages = (n) => Math.ceil(n / PAGE) * PAGE;
  const sizeFor = (n) => {
    let s = SMALLEST;
    while (s < n && s < MOVES_UP_TO) s *= 4;
    return s >= n ? s : max(n, whole);
  };

  // A buffer's size, committed, is what it is charged; growth is charged
  // before it is made, and a refused one gives its charge back.
  const setSize = (b, n) => {
    const now = apply(abLength, b, []);
    if (n > now) {
      if (!(n - now <= left)) refuse();
      left -= n - now;
      try {
        apply(resizeBuffer, b, [n]);
      } catch {
        left += n - now;
        refuse();
      }
    } else if (n < now) {
      apply(resizeBuffer, b, [n]);
      left += now - n;
    }
  };
  const bufferOf = (size) => {
    const waiting = emptied[size];
    if (waiting !== undefined && waiting.n > 0) {
      const b = waiting[--waiting.n];
      waiting[waiting.n] = undefined;
      apply(weakDelete, kept, [b]);
      return b;
    }
    if (made >= MOST_BUFFERS || size > reservable) refuse();
    let b;
    try {
      b = new AB(0, { __proto__: null, maxByteLength: size });
    } catch {
      refuse();
    }
    made++;
    reservable -= size;
    apply(weakAdd, ours, [b]);
    return b;
  };
  // A buffer two nodes shared (a script may make them share) waits once.
  const giveUp = (b) => {
    setSize(b, 0);
    if (apply(weakHas, kept, [b])) return;
    apply(weakAdd, kept, [b]);
    const size = apply(abMax, b, []);
    const waiting = emptied[size] || (emptied[size] = { __proto__: null, n: 0 });
    waiting[waiting.n++] = b;
  };

  // What a node's contents are, read with intrinsics: the script may have
  // put anything there.
  const contentsOf = (node) => {
    try {
      const c = node.contents;
      const buffer = apply(taBuffer, c, []), offset = apply(taOffset, c, []), bytes = apply(taBytes, c, []);
      return { buffer, offset, bytes, mine: apply(weakHas, ours, [buffer]) };
    } catch {
      return null;
    }
  };
  const usedOf = (node, c) => min(toIndex(node.usedBytes), c ? c.bytes : 0);
  const bytesOf = (c, n) => new Bytes(c.buffer, c.offset, n);

  // The node's storage at least `want` bytes long, its first `used` bytes kept.
  const reserve = (node, c, used, want) => {
    const n = pages(want);
    if (c && c.mine && c.offset === 0 && n <= apply(abMax, c.buffer, [])) {
      setSize(c.buffer, n);
      node.contents = new Bytes(c.buffer, 0, n);
      return;
    }
    const b = bufferOf(sizeFor(n));
    // The old buffer's charge goes to the new one, and giving the old one up
    // then credits nothing more.
    const moved = c && c.mine ? apply(abLength, c.buffer, []) : 0;
    left += moved;
    try {
      setSize(b, n);
    } catch (e) {
      left -= moved;
      giveUp(b);
      throw e;
    }
    const view = new Bytes(b, 0, n);
    if (used > 0) apply(taSet, view, [bytesOf(c, used)]);
    node.contents = view;
    if (c && c.mine) {
      left -= moved;
      giveUp(c.buffer);
    }
  };
  const expand = (node, want) => {
    const c = contentsOf(node);
    if (c && c.bytes >= want) return;
    reserve(node, c, usedOf(node, c), want);
  };
  // A node's storage given up: the file is gone or empty.
  const release = (node) => {
    const c = contentsOf(node);
    node.contents = new Bytes(0);
    node.usedBytes = 0;
    if (c && c.mine) giveUp(c.buffer);
  };
  const truncate = (node, size) => {
    const c = contentsOf(node);
    const used = usedOf(node, c);
    if (size === used) return;
    if (size === 0) return release(node);
    if (c === null || size > c.bytes) {
      reserve(node, c, used, size);
    } else if (size < used) {
      apply(taFill, bytesOf(c, used), [0, size]);
      if (c.mine && c.offset === 0) {
        setSize(c.buffer, pages(size));
        node.contents = new Bytes(c.buffer, 0, pages(size));
      }
    }
    const now = contentsOf(node);
    if (size > used && now) apply(taFill, bytesOf(now, size), [0, used]);
    node.usedBytes = size;
  };

  function install(FS, allowance) {
    const MEMFS = FS.filesystems && FS.filesystems.MEMFS;
    if (!MEMFS || !MEMFS.ops_table || !MEMFS.ops_table.file || !MEMFS.ops_table.dir) throw new Wrong('the file system has no in-memory files');
    ErrnoError = FS.ErrnoError;
    left = whole = toIndex(allowance);
    // A file's bytes, written into its storage.
    const write = function (stream, buffer, offset, length, position) {
      if (!length) return 0;
      const node = stream.node;
      node.mtime = node.ctime = Date.now();
      expand(node, toIndex(position) + toIndex(length));
      node.contents.set(buffer.subarray(offset, offset + length), position);
      node.usedBytes = max(node.usedBytes, position + length);
      return length;
    };
    MEMFS.expandFileStorage = (node, capacity) => expand(node, toIndex(capacity));
    MEMFS.resizeFileStorage = (node, size) => truncate(node, toIndex(size));
    MEMFS.stream_ops.write = write;
    const fileStream = MEMFS.ops_table.file.stream;
    fileStream.write = write;
    // A file removed or replaced gives its storage up once no stream has it
    // open any more (a script may read a file it removed while it is open).
    const unlinked = new WeakSet();
    const openElsewhere = (node, except) => {
      const streams = FS.streams;
      const n = toIndex(streams && streams.length);
      for (let i = 0; i < n; i++) {
        const s = streams[i];
        if (s && s !== except && s.node === node) return true;
      }
      return false;
    };
    const dropped = (node) => {
      try {
        if (!node || !FS.isFile(node.mode)) return;
        if (openElsewhere(node, null)) apply(weakAdd, unlinked, [node]);
        else release(node);
      } catch {}
    };
    const child = (dir, name) => {
      try {
        const entries = dir.contents;
        return apply(hasOwn, entries, [name]) ? entries[name] : null;
      } catch {
        return null;
      }
    };
    const dirOps = MEMFS.ops_table.dir.node;
    const unlink = dirOps.unlink, rename = dirOps.rename;
    dirOps.unlink = function (parent, name) {
      const node = child(parent, name);
      apply(unlink, this, [parent, name]);
      dropped(node);
    };
    dirOps.rename = function (node, dir, name) {
      const replaced = child(dir, name);
      apply(rename, this, [node, dir, name]);
      if (replaced !== node) dropped(replaced);
    };
    fileStream.close = function (stream) {
      try {
        const node = stream.node;
        if (apply(weakHas, unlinked, [node]) && !openElsewhere(node, stream)) {
          apply(weakDelete, unlinked, [node]);
          release(node);
        }
      } catch {}
    };
    // The buffers are this code's to resize, and no one else's.
    defineProperty(AB.prototype, 'resize', {
      value: function resize(length) {
        if (apply(weakHas, ours, [this])) throw new Wrong("a file's storage is resized by the file system only");
        return apply(resizeBuffer, this, [length]);
      },
      writable: true,
      configurable: true,
    });
  }

  return {
    install,
    // A file of `length` bytes at `path`, charged, for the host to fill: the
    // view over its storage.
    place(FS, path, length) {
      FS.mkdirTree(path.slice(0, path.lastIndexOf('/')));
      FS.writeFile(path, new Bytes(0));
      const node = FS.lookupPath(path).node;
      const n = toIndex(length);
      if (n === 0) return new Bytes(0);
      expand(node, n);
      node.usedBytes = n;
      return bytesOf(contentsOf(node), n);
    },
    refused: () => refused,
    // A file's contents as the host may collect them: a view over the whole
    // of what the node points at when that is a buffer of this storage no
    // file collected before, an empty array when it points at nothing, and
    // null otherwise (another array, the interpreter's memory, a buffer
    // another file holds), which the file system does not hold.
    held(node) {
      const c = contentsOf(node);
      if (c === null || c.bytes === 0) return c !== null || node.contents == null ? new Bytes(0) : null;
      if (!c.mine || apply(weakHas, collected, [c.buffer])) return null;
      apply(weakAdd, collected, [c.buffer]);
      return new Bytes(c.buffer, c.offset, c.bytes);
    },
  };
}
