// Run before every test file: what the test DOM says of what it does not do
// (load a frame's page, draw on a canvas) is dropped. It writes through the
// process's own console, past the test runner's, and dozens of its stack
// traces came ahead of any failure and buried it in CI's excerpt of the
// output. Everything else written is kept.
const NOISE = /Iframe page loading is disabled|Not implemented: HTMLCanvasElement/;

const write = process.stderr.write.bind(process.stderr) as (...args: unknown[]) => boolean;
process.stderr.write = ((chunk: unknown, ...rest: unknown[]) => (NOISE.test(String(chunk)) ? true : write(chunk, ...rest))) as typeof process.stderr.write;
