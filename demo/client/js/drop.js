// Files dropped on the stage, as a player would drop a save or a replay on the game: each file is
// read whole and its name, size and SHA-256 go to /api/drop. Drops elsewhere on the page are not
// taken.

import { errorText, sha256Hex } from './net.js';

// A file from a file manager comes as "Files", or only as its text/uri-list where the engine
// keeps the file from the page.
function carriesFiles(event) {
  const types = event.dataTransfer ? [...event.dataTransfer.types] : [];
  return types.includes('Files') || types.includes('text/uri-list');
}

async function describe(file) {
  const bytes = await file.arrayBuffer();
  return { name: file.name, size: file.size, read: bytes.byteLength, type: file.type, sha256: await sha256Hex(bytes) };
}

async function report(files, types) {
  const described = await Promise.all(files.map(describe));
  const response = await fetch('/api/drop', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ files: described, types, location: location.href }),
  });
  if (!response.ok) throw new Error(`POST /api/drop: HTTP ${response.status}`);
  return described;
}

// `show` receives a line about each drop.
export function acceptDrops(zone, show) {
  // Enter and leave come for every child crossed; the zone is left when they balance.
  let inside = 0;
  const leave = () => {
    inside = 0;
    zone.classList.remove('drop-over');
  };
  zone.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    inside += 1;
    zone.classList.add('drop-over');
  });
  zone.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  zone.addEventListener('dragleave', () => {
    inside -= 1;
    if (inside <= 0) leave();
  });
  zone.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    leave();
    const files = [...event.dataTransfer.files];
    show(`reading ${files.length} dropped file${files.length === 1 ? '' : 's'}…`);
    report(files, [...event.dataTransfer.types]).then(
      (described) => show(described.length
        ? `dropped ${described.map((f) => `${f.name} (${f.size} B, ${f.sha256.slice(0, 8)})`).join(', ')}`
        : 'a drop without a readable file'),
      (error) => show(`drop not reported: ${errorText(error)}`),
    );
  });
}
