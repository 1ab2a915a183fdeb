// The main window as the X server and the window manager see it: its size,
// its place, its missing frame and the smallest size it accepts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Launcher, waitFor } from './lib/launcher.js';
import * as x11 from './lib/x11.js';

describe('the main window', { timeout: 120000 }, () => {
  let launcher;
  before(async () => {
    launcher = await Launcher.start();
  });
  after(async () => {
    await launcher?.stop();
  });

  // The web process learns of a new size a little after the X server.
  async function pageSize(width, height, when = '') {
    await launcher.browser.waitUntil(
      () => launcher.browser.execute((w, h) => window.innerWidth === w && window.innerHeight === h, width, height),
      { timeout: 10000, interval: 100, timeoutMsg: `the page did not fill the window at ${width} x ${height} ${when}` },
    );
  }

  test('opens at 1280 x 720, centred in the work area', async () => {
    // The suite's dock keeps a strip at the bottom; centring is within what
    // it leaves free.
    const [ax, ay, aw, ah] = await x11.cardinals('root', '_NET_WORKAREA');
    assert.ok(ah < (await x11.displaySize()).height, 'the work area is smaller than the screen');
    const want = {
      x: ax + Math.floor((aw - 1280) / 2),
      y: ay + Math.floor((ah - 720) / 2),
      width: 1280,
      height: 720,
    };
    // Xvfb runs at scale 1 (GDK_SCALE=1), so logical and physical pixels agree.
    const g = await x11.geometry(launcher.xid);
    assert.deepEqual({ x: g.x, y: g.y, width: g.width, height: g.height }, want, 'X window geometry');
    // The engine's own view of its window through the WebDriver session.
    const rect = await launcher.browser.getWindowRect();
    assert.deepEqual(rect, want, 'WebDriver window rect');
    await pageSize(1280, 720);
    assert.equal(await launcher.browser.execute(() => devicePixelRatio), 1);
  });

  test('has no frame or title bar of the window manager', async () => {
    // Motif hints: flags bit 2 (decorations given) with decorations 0.
    const motif = await x11.cardinals(launcher.xid, '_MOTIF_WM_HINTS');
    assert.ok(motif[0] & 2, `_MOTIF_WM_HINTS carries decorations: ${motif}`);
    assert.equal(motif[2], 0, `_MOTIF_WM_HINTS asks for no decorations: ${motif}`);
    // And openbox, which would otherwise draw one, reports a frame of nothing.
    assert.deepEqual(await x11.cardinals(launcher.xid, '_NET_FRAME_EXTENTS'), [0, 0, 0, 0]);
  });

  test('cannot be made smaller than 1000 x 620', async () => {
    assert.deepEqual(await x11.minSize(launcher.xid), { width: 1000, height: 620 }, 'WM_NORMAL_HINTS');

    // Two roads to a smaller window: an X client asking through the window
    // manager (what dragging a border does), and the engine's own resize.
    const shrinks = [
      { how: 'xdotool windowsize', to: [800, 500], resize: (w, h) => x11.resize(launcher.xid, w, h) },
      {
        how: 'WebDriver setWindowRect',
        to: [640, 480],
        resize: (w, h) => launcher.browser.setWindowRect(null, null, w, h),
      },
    ];
    for (const { how, to, resize } of shrinks) {
      // First a size above the minimum, which must be granted as asked: the
      // window is resizable, so a refusal below is the minimum at work.
      await resize(1100, 700);
      await waitFor(`${how} to grant 1100 x 700`, async () => {
        const g = await x11.geometry(launcher.xid);
        return g.width === 1100 && g.height === 700;
      });
      await resize(...to);
      await waitFor(`${how} ${to.join(' x ')} to end at the minimum 1000 x 620`, async () => {
        const g = await x11.geometry(launcher.xid);
        return g.width === 1000 && g.height === 620;
      });
      await pageSize(1000, 620, `after ${how}`);
    }
  });
});
