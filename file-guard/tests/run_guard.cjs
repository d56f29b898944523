// Runs the checker module under Node's WASI: node run_guard.cjs MODULE ENTRY,
// with the file on standard input (a pipe: Node's WASI aborts on large reads
// from a regular file) and the answer on standard output.
//
// The answer is gathered here and written once the guest has ended: Node's
// WASI crashes the process now and then when the guest writes a large answer
// (a prepared picture is megabytes of Base64) while its reader is slow.
const { WASI } = require('node:wasi');
const fs = require('node:fs');
const [wasmPath, entry] = process.argv.slice(2);
const wasi = new WASI({ version: 'preview1', args: ['file-guard', entry], env: {}, stdin: 0, stdout: 1, stderr: 2, returnOnExit: true });
const imports = wasi.getImportObject();
const host = imports.wasi_snapshot_preview1;
const answer = [];
let memory = null;
const fdWrite = host.fd_write;
imports.wasi_snapshot_preview1 = Object.assign({}, host, {
  fd_write(fd, iovs, iovsLen, written) {
    if (fd !== 1) return fdWrite(fd, iovs, iovsLen, written);
    const view = new DataView(memory.buffer);
    let total = 0;
    for (let i = 0; i < iovsLen; i++) {
      const at = view.getUint32(iovs + i * 8, true);
      const length = view.getUint32(iovs + i * 8 + 4, true);
      answer.push(Buffer.from(new Uint8Array(memory.buffer, at, length)));
      total += length;
    }
    view.setUint32(written, total, true);
    return 0;
  },
});
const compiled = new WebAssembly.Module(fs.readFileSync(wasmPath));
const instance = new WebAssembly.Instance(compiled, imports);
memory = instance.exports.memory;
const code = wasi.start(instance);
const bytes = Buffer.concat(answer);
for (let at = 0; at < bytes.length;) {
  try {
    at += fs.writeSync(1, bytes, at);
  } catch (e) {
    if (e.code !== 'EAGAIN') throw e;
  }
}
process.exitCode = code;
