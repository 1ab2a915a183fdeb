// Closing the main window ends the launcher with status 0, whichever way it
// is closed.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import { Launcher } from './lib/launcher.js';
import * as x11 from './lib/x11.js';

const closes = [
  {
    how: "the page's close command",
    close: async (launcher) => {
      // Answered before the window goes; a call cut short by the closing
      // page is fine too, what counts is how the process ends.
      const r = await launcher.call('plugin:window|close', {}).catch((e) => ({ lost: String(e) }));
      if ('status' in r) assert.equal(r.status, 200, JSON.stringify(r));
    },
  },
  {
    how: "the window manager's close (Alt+F4)",
    close: async (launcher) => {
      await x11.activate(launcher.xid);
      await x11.pressKeys('alt+F4');
    },
  },
];

describe('closing main', { timeout: 120000 }, () => {
  let launcher;
  afterEach(async () => {
    await launcher?.stop();
    launcher = null;
  });

  for (const { how, close } of closes) {
    test(`through ${how} ends the process with status 0`, async () => {
      launcher = await Launcher.start();
      await close(launcher);
      const end = await launcher.app.waitExit(15000);
      assert.deepEqual(end, { code: 0, signal: null }, `the launcher's end\n${launcher.describe()}`);
    });
  }
});
