// Calls exports of an instrumented test guest in V8 and prints what happened
// as one JSON line: node call_export.cjs MODULE FUEL CALL...
// where each CALL is "name" or "name:arg" (integers); "js-grow:N" grows the
// exported memory from JavaScript instead, and "fresh" starts a new instance.
// Every call starts with FUEL.
const fs = require('node:fs');
// Tail calls are on by default from Node 20; older ones need the flag.
require('node:v8').setFlagsFromString('--experimental-wasm-return-call');
const [path, fuel, ...calls] = process.argv.slice(2);
const env = {
  ext: (x) => x + 1,
  g: new WebAssembly.Global({ value: 'i32', mutable: true }, 0),
  mem: new WebAssembly.Memory({ initial: 1, maximum: 2 }),
};
const compiled = new WebAssembly.Module(fs.readFileSync(path));
let x = new WebAssembly.Instance(compiled, { env }).exports;
const results = [];
const fuelLeft = [];
const capHit = [];
for (const call of calls) {
  const [name, arg] = call.split(':');
  if (name === 'fresh') {
    capHit.push(x.quenmoor_memory_cap_hit.value);
    x = new WebAssembly.Instance(compiled, { env }).exports;
    continue;
  }
  x.quenmoor_fuel.value = BigInt(fuel);
  try {
    if (name === 'js-grow') {
      x.memory.grow(Number(arg));
      results.push('grown');
    } else {
      const args = arg === undefined ? [] : [Number(arg)];
      const r = x[name](...args);
      results.push(typeof r === 'bigint' ? r.toString() : r === undefined ? null : r);
    }
  } catch (e) {
    results.push('trap: ' + e.message);
  }
  fuelLeft.push(x.quenmoor_fuel.value.toString());
}
console.log(JSON.stringify({
  results,
  fuel: fuelLeft,
  cap_hit: [...capHit, x.quenmoor_memory_cap_hit.value],
}));
