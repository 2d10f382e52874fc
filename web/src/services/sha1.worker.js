// Hashes one file off the page's thread, in 5 MiB reads, reporting how far
// it got after each.
import { createSHA1 } from 'hash-wasm';
import { SLICE } from '../slice.js';

self.onmessage = async ({ data }) => {
  const { file } = data;
  try {
    const hasher = await createSHA1();
    hasher.init();
    for (let at = 0; at < file.size; at += SLICE) {
      hasher.update(new Uint8Array(await file.slice(at, at + SLICE).arrayBuffer()));
      self.postMessage({ done: Math.min(file.size, at + SLICE) });
    }
    self.postMessage({ hash: hasher.digest('hex') });
  } catch (e) {
    self.postMessage({ error: (e && e.message) || String(e) });
  }
};
