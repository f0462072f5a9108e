// A worker of the package's pool (pool.js): one engine, one call at a
// time. Runs as a Web Worker (a module worker) or as a Node.js
// worker_threads worker.
//
// Messages in: { module } once (the compiled engine), then
// { id, op: 'render', heights, xmin, ymin, width, size, row, col, rows, cols, spiral },
// { id, op: 'terrarium', xmin, ymin, width, size, row, col, rows, cols, spiral}
// or { id, op: 'png', xmin, ymin, width, size, spiral, palette }.
// Messages out: { id, ok: true, result } with the result's buffer
// transferred, or { id, ok: false, status, message }.
import { EngineError, loadEngine } from './engine-loader.js';

const onNode = typeof process === 'object' && typeof process.versions?.node === 'string';

let post;
let listen;
if (onNode) {
  const { parentPort } = await import('node:worker_threads');
  post = (message, transfer) => parentPort.postMessage(message, transfer);
  listen = (handler) => parentPort.on('message', handler);
} else {
  post = (message, transfer) => self.postMessage(message, transfer);
  listen = (handler) => {
    self.onmessage = (event) => handler(event.data);
  };
}

let engine = null;
let ready = null;

function run(task) {
  if (task.op === 'render') {
    return engine.render(task.heights, task.xmin, task.ymin, task.width, task.size, task.row,
                         task.col, task.rows, task.cols, task.spiral);
  }
  if (task.op === 'terrarium') {
    return engine.terrarium(task.xmin, task.ymin, task.width, task.size, task.row, task.col,
                            task.rows, task.cols, task.spiral);
  }
  if (task.op === 'png') {
    return engine.png(task.xmin, task.ymin, task.width, task.size, task.spiral, task.palette);
  }
  throw new EngineError(6, `unknown operation ${task.op}`);
}

listen(async (task) => {
  if (task.module !== undefined) {
    ready = loadEngine(task.module).then((made) => {
      engine = made;
    });
    return;
  }
  try {
    await ready;
    const result = run(task);
    post({ id: task.id, ok: true, result }, [result.buffer]);
  } catch (error) {
    const status = error instanceof EngineError ? error.status : 6;
    post({ id: task.id, ok: false, status, message: String(error?.message ?? error) });
  }
});
