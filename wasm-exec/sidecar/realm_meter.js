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
  // to see, and the count must be the same on every run).
  let buffersLeft = 0;
  const counted = new WeakSet();  // memories and tables made by the script
  const take = (bytes) => {
    if (!(bytes <= buffersLeft)) {
      world.hitCap();
      throw new RangeError('Array buffer allocation failed: the 512MB memory cap is reached');
    }
    buffersLeft -= bytes;
  };
  const toIndex = (x) => { const n = Math.trunc(Number(x)); return Number.isFinite(n) && n > 0 ? n : 0; };
  const getter = (proto, key) => Object.getOwnPropertyDescriptor(proto, key).get;
  const abLength = getter(ArrayBuffer.prototype, 'byteLength');
  const sabLength = getter(SharedArrayBuffer.prototype, 'byteLength');
  const TypedArray = Object.getPrototypeOf(Uint8Array);
  const taLength = getter(TypedArray.prototype, 'length');
  const taSet = TypedArray.prototype.set;
  const is = (read, x) => { try { read.call(x); return true; } catch { return false; } };
  const counting = (Original, construct) => {
    const C = new Proxy(Original, { construct: (target, args, newTarget) => construct(target, args, newTarget) });
    Object.defineProperty(Original.prototype, 'constructor', { value: C, writable: true, configurable: true });
    return C;
  };
  const bufferMaker = (Original) => counting(Original, (target, args, newTarget) => {
    // Read once, here: what is counted is what is made.
    const length = toIndex(args[0]);
    const max = args[1] !== null && typeof args[1] === 'object' && args[1].maxByteLength !== undefined ? toIndex(args[1].maxByteLength) : undefined;
    take(Math.max(length, max || 0));
    return Reflect.construct(target, max === undefined ? [length] : [length, { maxByteLength: max }], newTarget);
  });
  const arrayMaker = (Original) => counting(Original, (target, args, newTarget) => {
    const from = args[0];
    const per = Original.BYTES_PER_ELEMENT;
    if (from === null || typeof from !== 'object') {
      const length = toIndex(from);
      take(length * per);
      return Reflect.construct(target, [length], newTarget);
    }
    if (is(abLength, from) || is(sabLength, from)) return Reflect.construct(target, args, newTarget);  // a view
    let values = from;
    if (!is(taLength, from)) {
      const iterate = from[Symbol.iterator];
      if (iterate !== undefined && iterate !== null) {
        values = [];
        for (const v of { [Symbol.iterator]: () => iterate.call(from) }) values.push(v);
      }
    }
    const length = is(taLength, values) ? taLength.call(values) : toIndex(values.length);
    take(length * per);
    const made = Reflect.construct(target, [length], newTarget);
    if (values === from && is(taLength, from)) taSet.call(made, from);
    else for (let i = 0; i < length; i++) made[i] = values[i];
    return made;
  });
  const PAGE = 65536;
  function meterBuffers(cap) {
    buffersLeft = cap;
    globalThis.ArrayBuffer = bufferMaker(ArrayBuffer);
    globalThis.SharedArrayBuffer = bufferMaker(SharedArrayBuffer);
    for (const name of ['Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array',
      'Uint32Array', 'Float32Array', 'Float64Array', 'BigInt64Array', 'BigUint64Array'])
      globalThis[name] = arrayMaker(globalThis[name]);
    // Copies that do not ask the constructor.
    for (const name of ['toReversed', 'toSorted', 'with']) {
      const copy = TypedArray.prototype[name];
      if (typeof copy !== 'function') continue;
      TypedArray.prototype[name] = { [name](...args) { take(taLength.call(this) * this.BYTES_PER_ELEMENT); return copy.apply(this, args); } }[name];
    }
    for (const name of ['transfer', 'transferToFixedLength']) {
      const move = ArrayBuffer.prototype[name];
      if (typeof move !== 'function') continue;
      ArrayBuffer.prototype[name] = { [name](length) { take(length === undefined ? abLength.call(this) : toIndex(length)); return move.call(this, length); } }[name];
    }
    const W = WebAssembly;
    W.Memory = counting(W.Memory, (target, [d], newTarget) => {
      const initial = toIndex(d && d.initial), maximum = d && d.maximum !== undefined ? toIndex(d.maximum) : undefined;
      take(initial * PAGE);
      const made = Reflect.construct(target, [maximum === undefined ? { initial, shared: !!(d && d.shared) } : { initial, maximum, shared: !!(d && d.shared) }], newTarget);
      counted.add(made);
      return made;
    });
    W.Table = counting(W.Table, (target, [d, value], newTarget) => {
      const initial = toIndex(d && d.initial), maximum = d && d.maximum !== undefined ? toIndex(d.maximum) : undefined;
      take(initial * 8);
      const element = String(d && d.element);
      const made = Reflect.construct(target, [maximum === undefined ? { initial, element } : { initial, maximum, element }, value], newTarget);
      counted.add(made);
      return made;
    });
    const tableGrow = W.Table.prototype.grow;
    W.Table.prototype.grow = function grow(delta, value) {
      const n = toIndex(delta);
      if (counted.has(this)) take(n * 8);
      return tableGrow.call(this, n, value);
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
      if (counted.has(memory)) take(n * PAGE);
      return n;
    },
  };
}
