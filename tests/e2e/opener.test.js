// Links and addresses the app page hands to the system opener: which clicks
// go out, which stay in the web view, and what open_url refuses. The
// opener is a script of ours (QUORVIN_OPENER) that writes down each
// address it is given.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP_PAGE, Launcher, requireEnv, waitFor } from './lib/launcher.js';
import { close, httpServer } from './lib/servers.js';

const WORK = requireEnv('QUORVIN_E2E_WORK');

describe('the system opener', { timeout: 180000 }, () => {
  let launcher;
  let plain;
  let dir;
  let record;
  let serial = 0;

  before(async () => {
    dir = fs.mkdtempSync(path.join(WORK, 'opener-'));
    record = path.join(dir, 'opened.txt');
    const program = path.join(dir, 'opener.sh');
    // One line per start; the address is the script's one argument.
    fs.writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
    // Each test file runs in a process of its own: the launcher started
    // below is the only one that inherits this.
    process.env.QUORVIN_OPENER = program;
    // Addresses a navigation of the web view would load: its requests
    // show whether the web view went there.
    plain = await httpServer({});
    launcher = await Launcher.start();
  });
  after(async () => {
    await launcher?.stop();
    await close(plain);
  });
  afterEach(async () => {
    await launcher?.browser?.execute(() => document.getElementById('opener-links')?.remove());
  });

  const recorded = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
  const unique = (name) => `/${name}-${++serial}`;

  // Waits until the opener has written `url` down, and gives a start that
  // was under way a moment longer, so that what else was recorded is seen.
  async function openedNext(url, what) {
    await waitFor(`the opener to be started with ${url} (${what})`, () => recorded().includes(url), {
      timeoutMs: 10000,
    });
    await sleep(300);
  }

  // The opener gets nothing from `action`: an address that is opened for
  // sure comes after it, and it is the only one recorded.
  async function assertNothingOpened(action, what) {
    fs.rmSync(record, { force: true });
    await action();
    const marker = `https://example.invalid${unique('after')}`;
    const r = await invoke('plugin:opener|open_url', { url: marker });
    assert.deepEqual(r, { value: null }, `${what}: the marker address opens`);
    await openedNext(marker, `after ${what}`);
    assert.deepEqual(recorded(), [marker], `${what}: nothing else was opened`);
  }

  // Puts one link at the top left of the page (over anything else) with an
  // optional click handler of the page's own that handles the click.
  async function addLink({ href, target, pageHandles = false }) {
    await launcher.browser.execute(
      (h, t, handles) => {
        document.getElementById('opener-links')?.remove();
        const box = document.createElement('div');
        box.id = 'opener-links';
        box.style.cssText =
          'position:fixed;top:0;left:0;z-index:2147483647;background:#fff;padding:8px;font:16px sans-serif';
        const a = document.createElement('a');
        a.id = 'opener-link';
        a.href = h;
        if (t) a.target = t;
        a.textContent = 'enlace';
        a.style.cssText = 'display:block;width:160px;height:40px;color:#00f';
        if (handles) a.addEventListener('click', (e) => e.preventDefault());
        box.append(a);
        document.body.append(box);
      },
      href,
      target ?? null,
      pageHandles,
    );
    return launcher.browser.$('#opener-link');
  }

  // A real primary-button click, through the driver's input, with the
  // modifier key held when there is one.
  async function click(link, modifier) {
    if (!modifier) return link.click();
    const key = { Control: '\uE009', Shift: '\uE008' }[modifier];
    await launcher.browser.performActions([
      { type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'pause', duration: 0 }] },
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pause', duration: 0 },
          { type: 'pointerMove', origin: link, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ]);
    await launcher.browser.performActions([
      { type: 'key', id: 'keyboard', actions: [{ type: 'keyUp', value: key }] },
    ]);
    await launcher.browser.releaseActions();
  }

  // The page's own invoke, from the interface module the page build preloads.
  // (A result with an `error` member would read to the client as a
  // WebDriver error, hence `rejected`.)
  const invoke = (command, args) =>
    launcher.browser.execute(
      async (name, a) => {
        for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
          const m = await import(link.href);
          if (typeof m.invoke === 'function') {
            try {
              return { value: (await m.invoke(name, a)) ?? null };
            } catch (e) {
              return { rejected: e };
            }
          }
        }
        return { rejected: 'no preloaded module exports invoke' };
      },
      command,
      args,
    );

  // The web view stayed on the app page, in its one window, and loaded none
  // of the test's addresses.
  async function assertStayed(what) {
    assert.equal(await launcher.browser.execute(() => location.href), APP_PAGE, `${what}: the page did not navigate`);
    assert.equal((await launcher.browser.getWindowHandles()).length, 1, `${what}: no other window was opened`);
    assert.deepEqual(plain.requests, [], `${what}: the web view loaded nothing of the test's server`);
  }

  test('hands new-window and modified clicks on web, mail and phone links to the opener', async () => {
    const cases = [
      { what: 'a target="_blank" https link', href: () => `https://example.invalid${unique('blank')}`, target: '_blank' },
      { what: 'a target="_blank" http link', href: () => plain.origin + unique('blank'), target: '_blank' },
      { what: 'Ctrl+click on a plain http link', href: () => plain.origin + unique('ctrl'), modifier: 'Control' },
      { what: 'Shift+click on a plain mailto link', href: () => 'mailto:soporte@example.invalid', modifier: 'Shift' },
      { what: 'a target="_blank" tel link', href: () => 'tel:+34600000000', target: '_blank' },
    ];
    for (const { what, href, target, modifier } of cases) {
      const url = href();
      fs.rmSync(record, { force: true });
      const link = await addLink({ href: url, target });
      await click(link, modifier);
      await openedNext(url, what);
      assert.deepEqual(recorded(), [url], `${what}: the opener got exactly the link's address`);
      await assertStayed(what);
    }
  });

  test('leaves other schemes and clicks the page handled to the page', async () => {
    const cases = [
      { what: 'a target="_blank" file: link', href: 'file:///etc/hostname', target: '_blank' },
      { what: 'a target="_blank" FILE: link', href: 'FILE:///etc/hostname', target: '_blank' },
      {
        what: 'a target="_blank" https link whose click the page handled',
        href: plain.origin + unique('handled'),
        target: '_blank',
        pageHandles: true,
      },
      {
        what: 'Ctrl+click on an http link whose click the page handled',
        href: plain.origin + unique('handled-ctrl'),
        modifier: 'Control',
        pageHandles: true,
      },
    ];
    for (const { what, href, target, modifier, pageHandles } of cases) {
      await assertNothingOpened(async () => {
        const link = await addLink({ href, target, pageHandles });
        await click(link, modifier);
      }, what);
      await assertStayed(what);
    }
  });

  test('open_url opens web addresses and refuses anything else', async () => {
    const url = `https://example.invalid${unique('invoke')}?q=1&r=%C3%B1`;
    fs.rmSync(record, { force: true });
    assert.deepEqual(await invoke('plugin:opener|open_url', { url }), { value: null });
    await openedNext(url, 'open_url');
    assert.deepEqual(recorded(), [url], 'the opener got exactly the address');

    for (const refused of ['docs/guia.html', '/etc/hostname', 'FILE:///etc/hostname', 'file:///etc/hostname']) {
      await assertNothingOpened(async () => {
        const r = await invoke('plugin:opener|open_url', { url: refused });
        assert.deepEqual(r, { rejected: `not allowed to open url ${refused}` }, `open_url ${refused}`);
      }, `open_url ${refused}`);
    }
    await assertStayed('after open_url');
  });
});
