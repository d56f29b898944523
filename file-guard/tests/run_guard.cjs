// Runs the checker module under Node's WASI: node run_guard.cjs MODULE ENTRY,
// with the file on standard input (a pipe: Node's WASI aborts on large reads
// from a regular file) and the answer on standard output.
const { WASI } = require('node:wasi');
const fs = require('node:fs');
const [wasmPath, entry] = process.argv.slice(2);
// Held from the global object: Node frees a WASI instance that nothing
// references any more, and a collection during the guest's write (when the
// write's buffer adds memory pressure) then aborts the process.
const wasi = (globalThis.guardWasi = new WASI({ version: 'preview1', args: ['file-guard', entry], env: {}, stdin: 0, stdout: 1, stderr: 2, returnOnExit: true }));
const compiled = new WebAssembly.Module(fs.readFileSync(wasmPath));
const instance = new WebAssembly.Instance(compiled, wasi.getImportObject());
process.exitCode = wasi.start(instance);
