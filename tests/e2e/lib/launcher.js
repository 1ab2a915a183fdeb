// Starts the real launcher under the display that ./run set up, and attaches
// a WebDriver session to it through WebKitWebDriver.
//
// We start the launcher ourselves (not through the driver's "binary"
// capability) so that its exit status, its standard error and its life are
// ours: the driver is pointed at the launcher's inspector address with
// --target and only attaches to it.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { remote } from 'webdriverio';

const LAUNCHER = requireEnv('QUORVIN_E2E_LAUNCHER');
const DRIVER = process.env.QUORVIN_E2E_DRIVER || 'WebKitWebDriver';

export const APP_PAGE = 'quorvin://localhost/index.html';

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the suite through tests/e2e/run`);
  return value;
}

// A port that was free a moment ago. Inside the namespace ./run makes,
// nothing else listens on loopback, so "a moment ago" is good enough.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it yields a truthy value; fails with `what` after
// `timeoutMs`. Every wait of the suite goes through here or through
// webdriverio's waitUntil, each with its own time-out.
export async function waitFor(what, probe, { timeoutMs = 20000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(intervalMs);
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(1000);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('timeout', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', () => resolve(false));
  });
}

// A child process with its output kept (the tail goes into failure
// messages) and its end as a promise; `ipc` gives it Node's message channel.
export class Child {
  constructor(name, command, args, env, { ipc = false } = {}) {
    this.name = name;
    this.output = '';
    this.proc = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe', ...(ipc ? ['ipc'] : [])] });
    const keep = (chunk) => {
      this.output += chunk.toString();
      if (this.output.length > 64000) this.output = this.output.slice(-32000);
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.ended = new Promise((resolve) => {
      this.proc.once('error', (error) => resolve({ code: null, signal: null, error }));
      this.proc.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.exit = null;
    this.ended.then((e) => {
      this.exit = e;
    });
    children.add(this);
    this.ended.then(() => children.delete(this));
  }

  get pid() {
    return this.proc.pid;
  }

  get running() {
    return this.exit === null;
  }

  tail(lines = 30) {
    return this.output.trimEnd().split('\n').slice(-lines).join('\n');
  }

  // Resolves with {code, signal}; fails naming the process after timeoutMs.
  async waitExit(timeoutMs) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`${this.name} (pid ${this.pid}) did not end within ${timeoutMs} ms\n${this.tail()}`)),
        timeoutMs,
      );
    });
    try {
      return await Promise.race([this.ended, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // TERM, then KILL if it is still there after graceMs.
  async stop(graceMs = 5000) {
    if (!this.running) return this.exit;
    this.proc.kill('SIGTERM');
    try {
      return await this.waitExit(graceMs);
    } catch {
      this.proc.kill('SIGKILL');
      return this.waitExit(graceMs);
    }
  }
}

// Whatever a failing test leaves behind is killed when the test process ends
// (./run's namespaces are the last net under this one).
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    if (child.running) child.proc.kill('SIGKILL');
  }
});

// Starts one more launcher process with the suite's environment, without
// any driver: what a user's second start is.
export function startPlain(name = 'second launcher') {
  return new Child(name, LAUNCHER, [], { ...process.env });
}

export class Launcher {
  // Starts the launcher, waits for its inspector address, attaches a
  // WebDriver session and waits until the app page has loaded with the
  // launcher's page interface in it. `executable` runs another copy of the
  // launcher (one placed in an install prefix); `env` adds to the suite's
  // environment.
  static async start({ capabilities = {}, executable = LAUNCHER, env = {} } = {}) {
    const inspectorPort = await freePort();
    const app = new Child('launcher', executable, [], {
      ...process.env,
      ...env,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
    });
    return Launcher.attach({ app, inspectorPort, capabilities });
  }

  // Attaches to a launcher already started with its inspector on
  // `inspectorPort`; `app` is its process (pid, running, exit, stop, tail).
  static async attach({ app, inspectorPort, capabilities = {} }) {
    const self = new Launcher();
    self.app = app;
    self.inspectorPort = inspectorPort;
    try {
      await waitFor(
        `the launcher to open its inspector address 127.0.0.1:${inspectorPort}`,
        async () => {
          if (!self.app.running) {
            throw new Error(`the launcher ended early (${JSON.stringify(self.app.exit)})\n${self.app.tail()}`);
          }
          return canConnect(inspectorPort);
        },
        { timeoutMs: 30000 },
      );

      const driverPort = await freePort();
      self.driver = new Child('WebKitWebDriver', DRIVER, [
        `--port=${driverPort}`,
        '--host=local',
        `--target=127.0.0.1:${inspectorPort}`,
      ], { ...process.env });
      await waitFor(
        `WebKitWebDriver to answer on port ${driverPort}`,
        async () => {
          if (!self.driver.running) throw new Error(`the driver ended early\n${self.driver.tail()}`);
          const r = await fetch(`http://127.0.0.1:${driverPort}/status`);
          return r.ok && (await r.json()).value?.ready;
        },
        { timeoutMs: 15000 },
      );

      self.browser = await remote({
        hostname: '127.0.0.1',
        port: driverPort,
        path: '/',
        // Failures reach the tests as errors; the client's own log would repeat them.
        logLevel: 'silent',
        connectionRetryTimeout: 60000,
        connectionRetryCount: 0,
        capabilities: {
          // WebKitWebDriver speaks classic WebDriver; no BiDi socket.
          'wdio:enforceWebDriverClassic': true,
          ...capabilities,
        },
      });
      await self.browser.setTimeout({ script: 30000 });
      await self.waitForAppPage();
      self.mainHandle = await self.browser.getWindowHandle();
      self.xid = await self.findWindow();
    } catch (e) {
      await self.stop();
      throw e;
    }
    return self;
  }

  async waitForAppPage() {
    await this.browser.waitUntil(
      () =>
        this.browser.execute(
          (page) =>
            location.href === page &&
            document.readyState === 'complete' &&
            typeof window.__QUORVIN_INTERNALS__ === 'object' &&
            window.__QUORVIN_INTERNALS__ !== null,
          APP_PAGE,
        ),
      { timeout: 20000, interval: 100, timeoutMsg: `the main window did not load ${APP_PAGE} with the page interface` },
    );
  }

  // The X window of `main`: the one visible toplevel of our pid named as the
  // window's title.
  async findWindow() {
    const { visibleWindows } = await import('./x11.js');
    const ids = await waitFor(
      'the main window to be mapped',
      async () => {
        const found = await visibleWindows(this.app.pid, 'QUORVIN');
        return found.length === 1 ? found : null;
      },
      { timeoutMs: 15000 },
    );
    return ids[0];
  }

  // Calls a command through the page-side contract from the app page's top
  // frame. Resolves with {status, body} (body parsed as JSON) or with
  // {refused: <message>} when fetch itself threw (no CORS answer).
  async call(command, args) {
    return this.browser.execute(
      async (name, a) => {
        try {
          const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
            method: 'POST',
            headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
            body: JSON.stringify(a ?? {}),
          });
          const text = await r.text();
          let body;
          try {
            body = JSON.parse(text);
          } catch {
            body = text;
          }
          return { status: r.status, body, text };
        } catch (e) {
          return { refused: String(e) };
        }
      },
      command,
      args ?? {},
    );
  }

  // Ends everything this launcher started; safe to call twice.
  async stop() {
    const browser = this.browser;
    this.browser = null;
    // A launcher that has ended took its session with it; otherwise the
    // session is ended politely, but never waited for long.
    if (browser && this.app?.running) {
      await Promise.race([browser.deleteSession().catch(() => {}), sleep(5000)]);
    }
    if (this.driver) await this.driver.stop();
    if (this.app) await this.app.stop();
  }

  // For failure messages.
  describe() {
    return `launcher output:\n${this.app?.tail() ?? ''}`;
  }
}
