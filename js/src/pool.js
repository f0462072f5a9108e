// The pool of workers that renders: Web Workers in a browser,
// worker_threads in Node.js. Each worker holds one engine and runs one task
// at a time, so a worker's memory is bounded by the largest task it is
// given; tasks wait in a queue of plain descriptions until a worker is free.
// Workers start when first needed and do not keep Node.js alive while idle.

const onNode = typeof process === 'object' && typeof process.versions?.node === 'string';
const workerUrl = new URL('./worker.js', import.meta.url);

async function hardwareThreads() {
  if (onNode) {
    const os = await import('node:os');
    return os.availableParallelism?.() ?? os.cpus().length;
  }
  return globalThis.navigator?.hardwareConcurrency ?? 1;
}

// Node.js's options for the workers, less those that say how to run the
// main script (which a worker would apply to worker.js): --input-type,
// --eval and --print with their arguments.
function workerExecArgv() {
  const kept = [];
  const args = process.execArgv;
  for (let i = 0; i < args.length; i += 1) {
    const name = args[i].split('=')[0];
    if (['--input-type', '-e', '--eval', '-p', '--print'].includes(name)) {
      if (!args[i].includes('=')) i += 1;  // its value follows
      continue;
    }
    kept.push(args[i]);
  }
  return kept;
}

// One worker: a Web Worker or a worker_threads Worker behind the same calls.
async function startWorker(onMessage, onFailure) {
  if (onNode) {
    const { Worker } = await import('node:worker_threads');
    const worker = new Worker(workerUrl, { execArgv: workerExecArgv() });
    worker.on('message', onMessage);
    worker.on('error', onFailure);
    worker.on('exit', (code) => onFailure(new Error(`terragram: a worker exited (code ${code})`)));
    return {
      post: (message) => worker.postMessage(message),
      busy: (busy) => (busy ? worker.ref() : worker.unref()),
      end: () => worker.terminate(),
    };
  }
  const worker = new Worker(workerUrl, { type: 'module' });
  worker.onmessage = (event) => onMessage(event.data);
  worker.onerror = (event) => {
    event.preventDefault?.();
    onFailure(new Error(`terragram: a worker failed: ${event.message ?? 'error'}`));
  };
  return {
    post: (message) => worker.postMessage(message),
    busy: () => {},
    end: () => worker.terminate(),
  };
}

export class Pool {
  // module: the compiled engine; size: the most workers (0: one per
  // hardware thread).
  constructor(module, size) {
    this.module = module;
    this.requested = size;
    this.size = 0;
    this.workers = [];  // { handle, task, starting }
    this.queue = [];    // { message, resolve, reject }
    this.nextId = 1;
    this.closed = false;
  }

  async limit() {
    if (this.size === 0) this.size = this.requested || Math.max(1, await hardwareThreads());
    return this.size;
  }

  // Runs a task ({ op, ... }) on a worker; resolves with its result. An
  // AbortSignal takes the task out of the queue, or drops the result of a
  // task already running, and rejects with the signal's reason.
  run(message, signal) {
    if (this.closed) return Promise.reject(new Error('terragram: the pool is closed'));
    return new Promise((resolve, reject) => {
      const task = { message: { ...message, id: this.nextId++ }, resolve, reject };
      if (signal !== undefined) {
        if (signal.aborted) {
          reject(signal.reason);
          return;
        }
        const abort = () => {
          const queued = this.queue.indexOf(task);
          if (queued >= 0) this.queue.splice(queued, 1);
          task.reject(signal.reason);
        };
        signal.addEventListener('abort', abort, { once: true });
        task.resolve = (value) => {
          signal.removeEventListener('abort', abort);
          resolve(value);
        };
        task.reject = (error) => {
          signal.removeEventListener('abort', abort);
          reject(error);
        };
      }
      this.queue.push(task);
      this.dispatch().catch(task.reject);
    });
  }

  async dispatch() {
    const limit = await this.limit();
    while (this.queue.length > 0) {
      let slot = this.workers.find((w) => w.task === null && !w.starting);
      if (slot === undefined) {
        if (this.workers.length >= limit) return;
        slot = { handle: null, task: null, starting: true };
        this.workers.push(slot);
        try {
          slot.handle = await startWorker((reply) => this.finished(slot, reply),
                                          (error) => this.failed(slot, error));
          slot.handle.post({ module: this.module });
        } catch (error) {
          this.workers.splice(this.workers.indexOf(slot), 1);
          throw error;
        }
        slot.starting = false;
        if (this.queue.length === 0) {
          slot.handle.busy(false);
          return;
        }
      }
      const task = this.queue.shift();
      slot.task = task;
      slot.handle.busy(true);
      slot.handle.post(task.message);
    }
  }

  finished(slot, reply) {
    const task = slot.task;
    slot.task = null;
    slot.handle.busy(false);
    if (task !== null && task.message.id === reply.id) {
      if (reply.ok) {
        task.resolve(reply.result);
      } else {
        const error = new Error(reply.message);
        error.status = reply.status;
        task.reject(error);
      }
    }
    this.dispatch().catch((error) => this.rejectAll(error));
  }

  // A worker that died takes its task with it; the others go on.
  failed(slot, error) {
    const index = this.workers.indexOf(slot);
    if (index < 0) return;
    this.workers.splice(index, 1);
    if (slot.task !== null) slot.task.reject(error);
    slot.task = null;
    if (!this.closed) this.dispatch().catch((e) => this.rejectAll(e));
  }

  rejectAll(error) {
    for (const task of this.queue.splice(0)) task.reject(error);
  }

  // Ends every worker; waiting and running tasks are rejected.
  async close() {
    this.closed = true;
    const error = new Error('terragram: the pool is closed');
    this.rejectAll(error);
    const workers = this.workers.splice(0);
    for (const slot of workers) {
      if (slot.task !== null) slot.task.reject(error);
      slot.task = null;
    }
    await Promise.all(workers.filter((w) => w.handle !== null).map((w) => w.handle.end()));
  }
}
