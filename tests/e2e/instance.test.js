// A second start hands over to the running launcher and ends; the running
// launcher brings its minimised main window back and gives it the focus.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Launcher, startPlain, waitFor } from './lib/launcher.js';
import * as x11 from './lib/x11.js';

describe('a second start', { timeout: 120000 }, () => {
  let launcher;
  before(async () => {
    launcher = await Launcher.start();
  });
  after(async () => {
    await launcher?.stop();
  });

  test('exits 0 and the minimised main window comes back, focused', async () => {
    const minimized = await launcher.call('plugin:window|minimize', {});
    assert.equal(minimized.status, 200, JSON.stringify(minimized));
    await waitFor('the main window to be iconified', () => x11.isIconic(launcher.xid), { timeoutMs: 10000 });
    assert.match(await x11.netWmState(launcher.xid), /_NET_WM_STATE_HIDDEN/);
    assert.notEqual(await x11.activeWindow(), launcher.xid, 'an iconified window does not hold the focus');

    const second = startPlain();
    const end = await second.waitExit(20000);
    assert.deepEqual(end, { code: 0, signal: null }, `the second start's end\n${second.tail()}`);

    await waitFor(
      'the main window to be mapped again and hold the focus',
      async () =>
        !(await x11.isIconic(launcher.xid)) &&
        (await x11.geometry(launcher.xid)).mapped &&
        (await x11.activeWindow()) === launcher.xid,
      { timeoutMs: 15000 },
    );
    assert.doesNotMatch(await x11.netWmState(launcher.xid), /_NET_WM_STATE_HIDDEN/);
    // The page sees it too.
    await launcher.browser.waitUntil(
      () => launcher.browser.execute(() => document.visibilityState === 'visible' && document.hasFocus()),
      { timeout: 10000, timeoutMsg: 'the page did not become visible and focused' },
    );
    // Still one launcher with one main window; the second start made none.
    assert.ok(launcher.app.running, 'the first launcher runs on');
    assert.deepEqual(await x11.visibleWindows(launcher.app.pid, 'QUORVIN'), [launcher.xid]);
    assert.deepEqual(await x11.allWindows(second.pid, 'QUORVIN'), [], 'the second start made no window');
  });
});
