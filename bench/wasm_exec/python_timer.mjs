// Times `_qm_add()` of the Python program on standard input in pyodide
// loaded from each folder given, all in this one Node.js, and prints each
// folder's least processor seconds over the rounds. The rounds alternate
// between the folders after a warm-up, so every interpreter is measured on
// code V8 has already optimised and under the same load; processor time and
// the least of several rounds keep a busy machine's scheduling out of it.
// usage: node python_timer.mjs <rounds> <pyodide.mjs> <folder>...
import { readFileSync } from 'node:fs';

const [rounds, loaderPath, ...folders] = process.argv.slice(2);
const { loadPyodide } = await import(loaderPath);
const program = readFileSync(0, 'utf8');
const quiet = () => {};
const interpreters = [];
for (const folder of folders) {
  const py = await loadPyodide({ indexURL: folder + '/', stdout: quiet, stderr: quiet });
  py.runPython(program);
  py.runPython('_qm_add()');
  interpreters.push(py);
}
const least = folders.map(() => Infinity);
for (let round = 0; round < Number(rounds); round++)
  interpreters.forEach((py, i) => {
    const before = process.cpuUsage();
    py.runPython('_qm_add()');
    const spent = process.cpuUsage(before);
    least[i] = Math.min(least[i], (spent.user + spent.system) / 1e6);
  });
console.log(least.join(' '));
