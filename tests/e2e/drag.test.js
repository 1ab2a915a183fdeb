// The title bar's drag regions in the real engine under openbox, with the
// real pointer: a held press moves the window, a tap (press and release with
// no gap) leaves it where it is and not stuck to the pointer, a double press
// toggles maximise every time, and a press on an unmarked child of a marked
// element is that child's own.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Launcher, waitFor } from './lib/launcher.js';
import * as pointer from './lib/pointer.js';
import * as x11 from './lib/x11.js';

describe('the title bar', { timeout: 240000 }, () => {
  let launcher;
  before(async () => {
    launcher = await Launcher.start();
  });
  after(async () => {
    await launcher?.stop();
  });

  const place = async () => {
    const g = await x11.geometry(launcher.xid);
    return { x: g.x, y: g.y, width: g.width, height: g.height };
  };
  const maximized = async () => /_NET_WM_STATE_MAXIMIZED_VERT/.test(await x11.netWmState(launcher.xid));

  // A point of the bar where nothing but the bar is (between the links and
  // the window buttons), in screen coordinates.
  async function emptyBar() {
    const at = await launcher.browser.execute(() => {
      const links = document.querySelector('.barra-enlaces').getBoundingClientRect();
      const buttons = document.querySelector('.barra-ventana').getBoundingClientRect();
      const x = (links.right + buttons.left) / 2;
      const y = 20;
      const hit = document.elementFromPoint(x, y);
      return { x, y, hit: hit?.className };
    });
    assert.equal(at.hit, 'barra', `the point ${at.x},${at.y} is on the bar itself`);
    const g = await place();
    return { x: g.x + at.x, y: g.y + at.y };
  }

  // Back to 1280 x 720 at the same place before each case; the pointer
  // rests in the page below the bar.
  let home;
  beforeEach(async () => {
    if (await maximized()) {
      const r = await launcher.call('plugin:window|internal_toggle_maximize', {});
      assert.equal(r.status, 200, JSON.stringify(r));
      await waitFor('the window to be unmaximised', async () => !(await maximized()), { timeoutMs: 10000 });
    }
    await pointer.moveTo(960, 1000);
    await pointer.xdotool('windowmove', '--sync', launcher.xid, 320, 180);
    await waitFor('the window at 320,180', async () => {
      const g = await place();
      return g.x === 320 && g.y === 180 && g.width === 1280 ? g : null;
    }, { timeoutMs: 10000 });
    home = await place();
  });

  // Presses at (x, y), moves by (dx, dy) with the button held, releases.
  // The move starts when the page's request reaches native; the hand goes on
  // moving after that, and the window keeps the pointer where it was pressed.
  async function pressAndMove(x, y, dx, dy) {
    await pointer.moveTo(x, y);
    await pointer.down();
    await sleep(150);
    await pointer.glide(x, y, dx - 10, dy - 10);
    await sleep(300);
    await pointer.glide(x + dx - 10, y + dy - 10, 10, 10, 2);
    await sleep(150);
    await pointer.up();
  }

  test('a press held on the bar moves the window with the pointer', async () => {
    const from = await emptyBar();
    await pressAndMove(from.x, from.y, -120, 90);
    const moved = await waitFor('the window to follow the pointer', async () => {
      const g = await place();
      return g.x === home.x - 120 && g.y === home.y + 90 ? g : null;
    }, { timeoutMs: 5000 }).catch(async (e) => {
      throw new Error(`${e.message}: at ${JSON.stringify(await place())}, from ${JSON.stringify(home)}`);
    });
    // And it stays there once the button is up.
    await pointer.glide(from.x - 120, from.y + 90, 200, 150);
    await sleep(400);
    assert.deepEqual(await place(), moved, 'the move ended with the release');
  });

  test('a tap on the bar leaves the window where it is, not stuck to the pointer', async () => {
    for (let i = 0; i < 5; i++) {
      const from = await emptyBar();
      await pointer.moveTo(from.x, from.y);
      await pointer.tap();
      // The page's request reaches native after the release; give it time
      // to arrive and be refused, then move away with no button held.
      await sleep(400);
      await pointer.glide(from.x, from.y, -150, 200);
      await sleep(400);
      assert.deepEqual(await place(), home, `tap ${i + 1}: the window did not move`);
      assert.equal(await maximized(), false, `tap ${i + 1}: one tap does not maximise`);
      await sleep(600); // no double press with the next tap
    }
  });

  test('a double press on the bar toggles maximise, every time', async () => {
    // Maximised means the work area: the suite's dock keeps a strip of the screen.
    const [, , areaWidth, areaHeight] = await x11.cardinals('root', '_NET_WORKAREA');
    for (let i = 0; i < 6; i++) {
      const want = i % 2 === 0;
      const from = await emptyBar();
      await pointer.moveTo(from.x, from.y);
      // Fast taps for the even rounds, presses held a moment for the odd ones.
      if (want) {
        await pointer.xdotool('click', '--repeat', 2, '--delay', 90, 1);
      } else {
        // One xdotool run, so that starting a process per step on a busy
        // machine cannot stretch a 40 ms press into a held one (which starts
        // a move) or the gap past the double-press time.
        await pointer.xdotool('mousedown', 1, 'sleep', 0.04, 'mouseup', 1, 'sleep', 0.06,
          'mousedown', 1, 'sleep', 0.04, 'mouseup', 1);
      }
      await waitFor(`double press ${i + 1} to ${want ? 'maximise' : 'unmaximise'} the window`,
        async () => (await maximized()) === want, { timeoutMs: 5000 });
      const g = await place();
      if (want) assert.deepEqual([g.width, g.height], [areaWidth, areaHeight], 'maximised over the work area');
      else assert.deepEqual([g.width, g.height], [1280, 720], 'back to its size');
      await pointer.moveTo(960, 1000);
      await sleep(600);
    }
  });

  test('a press on an unmarked child of the bar does not move the window', async () => {
    // A plain element of the page's inside the marked bar, as any markup
    // there could hold.
    await launcher.browser.execute(() => {
      const span = document.createElement('span');
      span.id = 'sin-marca';
      span.textContent = 'texto';
      span.style.cssText = 'position:absolute;left:600px;top:8px;width:120px;height:24px;background:#345';
      document.querySelector('.barra').append(span);
    });
    try {
      const g = await place();
      const at = { x: g.x + 660, y: g.y + 20 };
      assert.equal(await launcher.browser.execute(() => document.elementFromPoint(660, 20)?.id), 'sin-marca');
      await pressAndMove(at.x, at.y, 140, 100);
      await sleep(400);
      assert.deepEqual(await place(), home, 'the window did not move');
      // The brand's own text is marked: it does move the window.
      const name = await launcher.browser.execute(() => {
        const r = document.querySelector('.barra-nombre').getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      });
      await pressAndMove(g.x + name.x, g.y + name.y, 60, 40);
      await waitFor('the window to follow a press on the brand', async () => {
        const now = await place();
        return now.x === home.x + 60 && now.y === home.y + 40;
      }, { timeoutMs: 5000 });
    } finally {
      await launcher.browser.execute(() => document.getElementById('sin-marca')?.remove());
    }
  });
});
