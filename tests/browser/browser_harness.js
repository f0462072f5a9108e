// What the browser tests share: their command line, the browser's flags,
// HTTP and child processes on loopback, and the real terragram-explore.
'use strict';
const {spawn, execFile} = require('node:child_process');
const http = require('node:http');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

// puppeteer-core, or the process ends failing: a missing module is no skip.
function loadPuppeteer(testName) {
  try {
    return require('puppeteer-core');
  } catch (error) {
    console.error(`${testName}: cannot load puppeteer-core (${error.message});` +
        ' run "npm ci" in tests/browser (scripts/setup-tests.sh does)');
    process.exit(1);
  }
}

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const value = process.argv[at + 1];
  if (value === undefined) throw new Error(`--${name} needs a value`);
  return value;
}

// Headless, no GPU: WebGL 2 for the 3D view comes from SwiftShader, asked
// for by name (Chromium's silent software fallback is going away).
const BROWSER_ARGS = ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  '--disable-quic', '--disable-dev-shm-usage'];

// A GET with optional headers: {status, headers, body}.
function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, {headers}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
      res.on('error', reject);
    });
    req.setTimeout(30000, () => req.destroy(new Error(`${url}: no answer within 30 s`)));
    req.on('error', reject);
  });
}

function run(file, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, Object.assign({encoding: 'buffer', maxBuffer: 1 << 28}, options), (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} ${args.join(' ')}: ${error.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// terragram-explore on a free loopback port: {child, url, stderr()}.
function startExplore(program, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--port', '0', ...args], {stdio: ['ignore', 'pipe', 'pipe']});
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`terragram-explore printed no address within 20 s; stderr:\n${stderr}`));
    }, 20000);
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', (error) => { clearTimeout(timer); reject(error); });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`terragram-explore exited (${code}) before listening; stderr:\n${stderr}`));
    });
    child.stdout.on('data', (d) => {
      stdout += d;
      const newline = stdout.indexOf('\n');
      if (newline < 0) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({child, url: stdout.slice(0, newline), stderr: () => stderr});
    });
  });
}

// Ends a child with `signal` (SIGKILL after 10 s); its exit code or signal.
function stopChild(child, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode ?? child.signalCode);
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.on('exit', (code, sig) => {
      clearTimeout(timer);
      resolve(sig ? sig : code);
    });
    child.kill(signal);
  });
}

// Waits until the page's 3D map (`window[name].map3d`) has drawn every
// tile it wants. 'idle': drawn, no tile loading, no camera moving; a
// repaint makes a view that is idle already say so again, after a frame of
// its own.
async function waitFor3dIdle(page, name, timeout) {
  await page.waitForFunction((n) => window[n] && window[n].map3d, {timeout}, name);
  await page.evaluate((n, wait) => new Promise((resolve, reject) => {
    const m = window[n].map3d;
    const timer = setTimeout(() => reject(new Error('the 3D view did not settle')), wait);
    m.once('idle', () => { clearTimeout(timer); resolve(); });
    m.triggerRepaint();
  }), name, timeout * 4);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// ---- a real nginx for static sites ----

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// nginx in the foreground, one process, everything it writes in `dir`, with
// the types of Debian's stock mime.types and no other configuration. The
// port was free when chosen, but anything may bind it before nginx does:
// then nginx stops at once, and another port is tried.
async function startNginx(nginx, dir, root) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await startNginxOn(nginx, dir, root, await freePort());
    } catch (error) {
      if (attempt === 5 || !/Address already in use/.test(error.message)) throw error;
    }
  }
}

async function startNginxOn(nginx, dir, root, port) {
  for (const d of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) {
    fs.mkdirSync(path.join(dir, d), {recursive: true});
  }
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, `daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${root};
  }
}
`);
  const child = spawn(nginx, ['-p', dir, '-c', conf, '-e', path.join(dir, 'error.log')],
      {stdio: ['ignore', 'ignore', 'pipe']});
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = `http://127.0.0.1:${port}/`;
  for (let attempt = 0; attempt < 100; ++attempt) {
    if (child.exitCode !== null) break;
    try {
      await get(url);
      return {child, url};
    } catch (error) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  await stopChild(child, 'SIGKILL');
  throw new Error(`nginx did not answer on ${url}; stderr:\n${stderr}\n${
    fs.existsSync(path.join(dir, 'error.log')) ? fs.readFileSync(path.join(dir, 'error.log'), 'utf8') : ''}`);
}

module.exports = {loadPuppeteer, option, BROWSER_ARGS, get, run, startExplore, stopChild, waitFor3dIdle, startNginx,
  freePort};
