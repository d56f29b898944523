// The realm's side of metering a Python script's own JavaScript, from its
// call's start: the charge function that the texts js_meter.js meters call,
// eval and the constructors of every kind of function replaced by ones that
// meter their text first, the count of the buffers JavaScript makes, and the
// refusal of WebAssembly compiled from a script.
//
// Its source is evaluated inside the guest's realm (python_worker.js puts it
// in the realm's set-up), so everything it makes belongs to that realm; it
// reaches the rest of the world only through `world`: the interpreter's fuel
// global, the realm's cap flag, and the host's meter, which answers strings.
function realmMeter(world) {
  // Charges of evaluated JavaScript are owed here and taken from the
  // interpreter's fuel a million units at a time; once the fuel is spent,
  // every charge refuses again, so a script that catches the refusal gets
  // no further.
  let owed = 0;
  let settleAt = 1 << 20;
  const settle = () => {
    const fuel = world.fuel();
    if (!fuel) { owed = 0; return; }
    if (owed > 0) { fuel.value -= BigInt(owed); owed = 0; }
    if (fuel.value < 0n) settleAt = -1;
  };
  const charge = (units) => {
    if ((owed += units) >= settleAt) {
      settle();
      if (settleAt < 0) throw new RangeError('the fuel budget is spent');
    }
  };
  Object.defineProperty(globalThis, '$quenmoor$charge', { value: charge, writable: false, configurable: false, enumerable: false });

  const realEval = globalThis.eval;
  const metered = (answer) => {
    if (answer[0] !== '1') throw new SyntaxError(answer.slice(1));
    return answer.slice(1);
  };
  function meterEvaluation() {
    const meteredEval = function (x) {
      if (typeof x !== 'string') return x;
      return realEval(metered(world.meterScript(x)));
    };
    Object.defineProperty(meteredEval, 'name', { value: 'eval' });
    globalThis.eval = meteredEval;
    const kinds = [['plain', function () {}], ['async', async function () {}],
      ['generator', function* () {}], ['asyncGenerator', async function* () {}]];
    for (const [kind, sample] of kinds) {
      const proto = Object.getPrototypeOf(sample);
      const name = proto.constructor.name;
      const Metered = function (...args) {
        const body = args.length ? String(args[args.length - 1]) : '';
        const params = args.slice(0, -1).map(String).join(',');
        return realEval(metered(world.meterFunction(kind, params, body)));
      };
      Object.defineProperty(Metered, 'name', { value: name });
      Metered.prototype = proto;
      Object.defineProperty(proto, 'constructor', { value: Metered, writable: true, configurable: true });
      if (kind === 'plain') globalThis.Function = Metered;
    }
  }

  // Buffers made from JavaScript live outside the worker's heap limit, so
  // they count against the memory cap themselves, from the call's start;
  // what is counted is never given back (when memory is freed is not ours
  // to see, and the count must be the same on every run). The counting
  // works with intrinsics taken here, before any script ran: a script may
  // change every global and prototype, and a constructor or trap that
  // looked one up when called would hand it the uncounted intrinsic.
  const apply = Reflect.apply, construct = Reflect.construct, defineProperty = Object.defineProperty;
  const ownProperty = Object.getOwnPropertyDescriptor, ToNumber = Number, trunc = Math.trunc;
  const finite = Number.isFinite, min = Math.min, max = Math.max, Refused = RangeError, Wrong = TypeError;
  const ProxyOf = Proxy, iteratorKey = Symbol.iterator, speciesKey = Symbol.species;
  const weakHas = WeakSet.prototype.has, weakAdd = WeakSet.prototype.add;
  let counting = false;
  let buffersLeft = 0;
  const counted = new WeakSet();  // memories made by the script
  const take = (bytes) => {
    if (!(bytes <= buffersLeft)) {
      world.hitCap();
      throw new Refused('Array buffer allocation failed: the 512MB memory cap is reached');
    }
    buffersLeft -= bytes;
  };
  // The host's copies into the realm: false when the cap refuses them.
  const allow = (bytes) => {
    if (!counting) return true;
    if (!(bytes <= buffersLeft)) { world.hitCap(); return false; }
    buffersLeft -= bytes;
    return true;
  };
  const toIndex = (x) => { const n = trunc(ToNumber(x)); return finite(n) && n > 0 ? n : 0; };
  // ToIntegerOrInfinity, for the copies' start and end.
  const toInteger = (x) => { const n = trunc(ToNumber(x)); return n !== n ? 0 : n; };
  const relative = (x, length, otherwise) => {
    if (x === undefined) return otherwise;
    const n = toInteger(x);
    return n < 0 ? max(length + n, 0) : min(n, length);
  };
  const getter = (proto, key) => ownProperty(proto, key).get;
  const abLength = getter(ArrayBuffer.prototype, 'byteLength');
  const sabLength = getter(SharedArrayBuffer.prototype, 'byteLength');
  const TypedArray = Object.getPrototypeOf(Uint8Array);
  const taLength = getter(TypedArray.prototype, 'length');
  const taBytes = getter(TypedArray.prototype, 'byteLength');
  const taBuffer = getter(TypedArray.prototype, 'buffer');
  const taOffset = getter(TypedArray.prototype, 'byteOffset');
  const taKind = getter(TypedArray.prototype, Symbol.toStringTag);
  const taSet = TypedArray.prototype.set;
  const Bytes = Uint8Array;  // views over buffers already counted; they make no memory
  const is = (read, x) => { try { apply(read, x, []); return true; } catch { return false; } };
  // A trap's handler has no prototype: a trap looked up on Object.prototype
  // would be the script's, handed the intrinsic.
  const countingConstructor = (Original, trap) => {
    const C = new ProxyOf(Original, { __proto__: null, construct: trap });
    defineProperty(Original.prototype, 'constructor', { value: C, writable: true, configurable: true });
    return C;
  };
  const bufferMaker = (Original) => countingConstructor(Original, (target, args, newTarget) => {
    // Read once, here: what is counted is what is made.
    const length = toIndex(args[0]);
    const options = args[1];
    const limit = options !== null && typeof options === 'object' ? options.maxByteLength : undefined;
    const most = limit !== undefined ? toIndex(limit) : undefined;
    take(max(length, most || 0));
    return construct(target, most === undefined ? [length] : [length, { maxByteLength: most }], newTarget);
  });
  const arrayMaker = (Original) => countingConstructor(Original, (target, args, newTarget) => {
    const from = args[0];
    const per = Original.BYTES_PER_ELEMENT;
    if (from === null || typeof from !== 'object') {
      const length = toIndex(from);
      take(length * per);
      return construct(target, [length], newTarget);
    }
    if (is(abLength, from) || is(sabLength, from)) return construct(target, args, newTarget);  // a view
    let values = from;
    if (!is(taLength, from)) {
      const iterate = from[iteratorKey];
      if (iterate !== undefined && iterate !== null) {
        values = [];
        let n = 0;
        const iterator = apply(iterate, from, []);
        for (;;) {
          const step = iterator.next();
          if (step.done) break;
          defineProperty(values, n++, { value: step.value, writable: true, enumerable: true, configurable: true });
        }
      }
    }
    const length = is(taLength, values) ? apply(taLength, values, []) : toIndex(values.length);
    take(length * per);
    const made = construct(target, [length], newTarget);
    if (values === from && is(taLength, from)) apply(taSet, made, [from]);
    else for (let i = 0; i < length; i++) made[i] = values[i];
    return made;
  });
  // The constructor a copy is made with (SpeciesConstructor), read once;
  // the intrinsic default is the counting one.
  const speciesOf = (o, fallback) => {
    const C = o.constructor;
    if (C === undefined) return fallback;
    if (C === null || (typeof C !== 'object' && typeof C !== 'function')) throw new Wrong('object.constructor is not an object');
    const S = C[speciesKey];
    return S === undefined || S === null ? fallback : S;
  };
  const countingArrays = { __proto__: null };
  // A typed array made for a copy of `o` of `length` elements, counted
  // when it is the default kind (TypedArraySpeciesCreate).
  const arrayFor = (o, length) => {
    const made = construct(speciesOf(o, countingArrays[apply(taKind, o, [])]), [length]);
    if (apply(taLength, made, []) < length) throw new Wrong('the species constructor made an array too short');
    return made;
  };
  // The copies that ask for a new buffer without the constructor a script
  // sees, made here by the same rules with the counting constructors.
  function slice(start, end) {
    const length = apply(taLength, this, []);
    const from = relative(start, length, 0), to = relative(end, length, length);
    const count = max(to - from, 0);
    const made = arrayFor(this, count);
    const now = apply(taLength, this, []);  // a start or end may have shrunk it
    const n = max(min(count, now - from), 0);
    const kind = apply(taKind, this, []);
    if (n === 0) return made;
    if (apply(taKind, made, []) === kind) {
      const per = countingArrays[kind].BYTES_PER_ELEMENT;
      apply(taSet, new Bytes(apply(taBuffer, made, []), apply(taOffset, made, []), n * per),
        [new Bytes(apply(taBuffer, this, []), apply(taOffset, this, []) + from * per, n * per)]);
    } else {
      for (let i = 0; i < n; i++) made[i] = this[from + i];
    }
    return made;
  }
  function map(callback, thisArg) {
    const length = apply(taLength, this, []);
    if (typeof callback !== 'function') throw new Wrong('the callback is not a function');
    const made = arrayFor(this, length);
    for (let i = 0; i < length; i++) made[i] = apply(callback, thisArg, [this[i], i, this]);
    return made;
  }
  function filter(callback, thisArg) {
    const length = apply(taLength, this, []);
    if (typeof callback !== 'function') throw new Wrong('the callback is not a function');
    const kept = { __proto__: null };
    let n = 0;
    for (let i = 0; i < length; i++) {
      const v = this[i];
      if (apply(callback, thisArg, [v, i, this])) kept[n++] = v;
    }
    const made = arrayFor(this, n);
    for (let i = 0; i < n; i++) made[i] = kept[i];
    return made;
  }
  const bufferSlice = (readLength, countingKind) => function slice(start, end) {
    const length = apply(readLength, this, []);
    const from = relative(start, length, 0), to = relative(end, length, length);
    const count = max(to - from, 0);
    const made = construct(speciesOf(this, countingKind()), [count]);
    if (!is(readLength, made) || made === this || apply(readLength, made, []) < count)
      throw new Wrong('the species constructor made no buffer for the copy');
    const n = max(min(count, apply(readLength, this, []) - from), 0);
    if (n > 0) apply(taSet, new Bytes(made, 0, n), [new Bytes(this, from, n)]);
    return made;
  };
  const PAGE = 65536;
  function meterBuffers(cap) {
    buffersLeft = cap;
    counting = true;
    globalThis.ArrayBuffer = bufferMaker(ArrayBuffer);
    globalThis.SharedArrayBuffer = bufferMaker(SharedArrayBuffer);
    for (const name of ['Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array',
      'Uint32Array', 'Float32Array', 'Float64Array', 'BigInt64Array', 'BigUint64Array'])
      countingArrays[name] = globalThis[name] = arrayMaker(globalThis[name]);
    const countingBuffer = globalThis.ArrayBuffer, countingShared = globalThis.SharedArrayBuffer;
    const replace = (proto, name, fn) => defineProperty(proto, name, { value: fn, writable: true, configurable: true });
    replace(TypedArray.prototype, 'slice', slice);
    replace(TypedArray.prototype, 'map', map);
    replace(TypedArray.prototype, 'filter', filter);
    replace(ArrayBuffer.prototype, 'slice', bufferSlice(abLength, () => countingBuffer));
    replace(SharedArrayBuffer.prototype, 'slice', bufferSlice(sabLength, () => countingShared));
    // Copies that never ask a constructor: as large as the array.
    for (const name of ['toReversed', 'toSorted', 'with']) {
      const copy = TypedArray.prototype[name];
      if (typeof copy !== 'function') continue;
      replace(TypedArray.prototype, name, { [name](...args) { take(apply(taBytes, this, [])); return apply(copy, this, args); } }[name]);
    }
    for (const name of ['transfer', 'transferToFixedLength']) {
      const move = ArrayBuffer.prototype[name];
      if (typeof move !== 'function') continue;
      replace(ArrayBuffer.prototype, name, { [name](length) {
        const n = length === undefined ? apply(abLength, this, []) : toIndex(length);
        take(n);
        return apply(move, this, [n]);
      } }[name]);
    }
    const W = WebAssembly;
    W.Memory = countingConstructor(W.Memory, (target, [d], newTarget) => {
      const initial = toIndex(d && d.initial), maximum = d && d.maximum !== undefined ? toIndex(d.maximum) : undefined;
      take(initial * PAGE);
      const made = construct(target, [maximum === undefined ? { initial, shared: !!(d && d.shared) } : { initial, maximum, shared: !!(d && d.shared) }], newTarget);
      apply(weakAdd, counted, [made]);
      return made;
    });
    W.Table = countingConstructor(W.Table, (target, [d, value], newTarget) => {
      const initial = toIndex(d && d.initial), maximum = d && d.maximum !== undefined ? toIndex(d.maximum) : undefined;
      take(initial * 8);
      const element = String(d && d.element);
      return construct(target, [maximum === undefined ? { initial, element } : { initial, maximum, element }, value], newTarget);
    });
    // A table's growth holds memory whoever made the table, the
    // interpreter's own included.
    const tableGrow = W.Table.prototype.grow;
    W.Table.prototype.grow = function grow(delta, value) {
      const n = toIndex(delta);
      take(n * 8);
      return apply(tableGrow, this, [n, value]);
    };
  }

  // WebAssembly that a script compiles would run on no fuel of ours and keep
  // memories of its own beside the cap, so from the call's start no module
  // is compiled or instantiated at all; the interpreter's own instance is
  // made before. The constructors keep their prototypes, so the glue's
  // `instanceof` checks still answer, and the ones reached through a
  // prototype's `constructor` refuse as well.
  const NO_WEBASSEMBLY = "WebAssembly can't be compiled or run from a script here: the sandbox limits only Python and JavaScript";
  let refusing = false;
  const refuseWebAssembly = () => { throw new TypeError(NO_WEBASSEMBLY); };
  function refuseCompiles() {
    refusing = true;
    const W = WebAssembly;
    for (const name of ['Module', 'Instance']) {
      const Original = W[name];
      const Refused = function () { refuseWebAssembly(); };  // `new` too
      Object.defineProperty(Refused, 'name', { value: name });
      Refused.prototype = Original.prototype;
      for (const key of ['imports', 'exports', 'customSections'])  // reflection only
        if (typeof Original[key] === 'function') Refused[key] = Original[key];
      Object.defineProperty(Original.prototype, 'constructor', { value: Refused, writable: true, configurable: true });
      W[name] = Refused;
    }
    for (const name of ['compile', 'instantiate', 'compileStreaming', 'instantiateStreaming'])
      if (typeof W[name] === 'function') W[name] = { [name]() { refuseWebAssembly(); } }[name];
  }

  return {
    // From here the script's JavaScript spends fuel and its buffers count,
    // and no WebAssembly is compiled.
    start(cap) { meterEvaluation(); meterBuffers(cap); refuseCompiles(); },
    // Throws once the call has started (for wrappers made before it).
    checkCompile() { if (refusing) refuseWebAssembly(); },
    settle,
    // The pages a memory's growth adds, counted when the script made it.
    grown(memory, pages) {
      const n = toIndex(pages);
      if (apply(weakHas, counted, [memory])) take(n * PAGE);
      return n;
    },
    // The host's copies into the realm count from the call's start too.
    allow,
  };
}
