// The vault: the level the player enters from the start screen. Entering it loads its whole
// description's assets at once (panoramas decoded as images, ambience loops and terrain data as
// bytes), as a game does behind a loading screen, then reports to /api/level-report with the
// moment it was loaded (epoch milliseconds, comparable with a process's start time).

import { errorText, fetchJson } from './net.js';

const LEVEL = 'vault/level.json';

async function loadImage(url) {
  const image = new Image();
  image.src = url;
  await image.decode();
  return image.naturalWidth * image.naturalHeight > 0;
}

async function loadBytes(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return (await response.arrayBuffer()).byteLength;
}

// Loads the vault from `base` (the stamped asset base); resolves to what the report carries.
export async function enterVault(base, show) {
  const enteredAt = performance.timeOrigin + performance.now();
  show('entering the vault…');
  const level = await fetchJson(base + LEVEL);
  let bytes = 0;
  let done = 0;
  await Promise.all(level.files.map(async (file) => {
    const url = base + file.path;
    if (file.kind === 'image') {
      if (!(await loadImage(url))) throw new Error(`${file.path} decoded to nothing`);
      bytes += file.size;
    } else {
      const got = await loadBytes(url);
      if (got !== file.size) throw new Error(`${file.path}: ${got} bytes, not ${file.size}`);
      bytes += got;
    }
    done += 1;
    show(`loading the vault: ${done} of ${level.files.length} files`);
  }));
  const loadedAt = performance.timeOrigin + performance.now();
  return { name: level.name, files: done, bytes, enteredAt, loadedAt };
}

export async function reportVault(result) {
  try {
    await fetch('/api/level-report', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(result),
    });
  } catch (error) {
    result.reportError = errorText(error);
  }
}
