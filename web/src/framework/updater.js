// The self-update binding: asks the native self-update service whether a
// newer launcher is offered, and has it download, verify and install one.
import { Channel, invoke } from './core.js';

// An offered release. `rid` is the native side's handle for it; the second
// call hands it back so the service finds the same release again.
export class Update {
  constructor({ rid, currentVersion, version, date, body }) {
    this.rid = rid;
    this.currentVersion = currentVersion;
    this.version = version;
    this.date = date ?? null;
    this.body = body ?? null;
  }

  // Downloads the installer, streaming {event, data} messages to `onEvent`
  // ("Started" with data.contentLength when the server announced one, one
  // "Progress" per chunk with data.chunkLength, then "Finished"); the
  // service then verifies the signature and installs. On success the
  // launcher ends while its installer runs, so this never resolves then;
  // any failure rejects with the service's text.
  async downloadAndInstall(onEvent) {
    const channel = new Channel();
    channel.onmessage = onEvent;
    return invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: channel });
  }
}

// Resolves with null when no newer launcher is offered, else with an Update.
export async function check(options = {}) {
  const answer = await invoke('plugin:updater|check', options ?? {});
  return answer === null ? null : new Update(answer);
}
