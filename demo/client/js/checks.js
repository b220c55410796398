// One function per start-up check. Each resolves to {ok, detail, data} or throws; `data` is what
// later checks need (the configuration, the stamp, the level).

import { boundaryOf, digest16, fetchJson, patternBytes } from './net.js';
import { drawScene, imagePaths, loadImages, sampledColours } from './scene.js';

const VISITS_KEY = 'kelvane-demo-visits';
const STAMP_FORM = /^[0-9a-z]{1,16}$/;
const SOUND = 'sounds/sfx/coin-1.wav';
const AUDIO_ELEMENT_SOUND = 'sounds/sfx/magic-1.wav';

export async function modules() {
  const lazy = await import('./lazy.js');
  const ok = lazy.answer === 42;
  return { ok, detail: ok ? 'static imports and a dynamic import() ran' : 'dynamic import gave the wrong module' };
}

export async function stylesheet() {
  const marker = getComputedStyle(document.documentElement).getPropertyValue('--kelvane-stylesheet').trim();
  const sheet = [...document.styleSheets].find((s) => (s.href || '').endsWith('/css/demo.css'));
  let rules = 0;
  try {
    rules = sheet ? sheet.cssRules.length : 0;
  } catch (error) {
    rules = -1;
  }
  const ok = marker === 'applied';
  return { ok, detail: ok ? `css/demo.css applied (${rules} rules)` : 'css/demo.css rules are not in effect' };
}

export async function font() {
  const family = 'Kelvane Sans';
  const loaded = await document.fonts.load(`16px "${family}"`);
  const faces = [...document.fonts].filter((face) => face.family.replace(/["']/g, '') === family);
  const ok = loaded.length > 0 && faces.some((face) => face.status === 'loaded');
  const states = faces.map((face) => face.status).join(', ') || 'no @font-face';
  return { ok, detail: ok ? `${family} from fonts/kelvane-sans.woff is loaded` : `${family}: ${states}` };
}

export async function storage() {
  const before = Number.parseInt(localStorage.getItem(VISITS_KEY) || '0', 10) || 0;
  const visits = before + 1;
  localStorage.setItem(VISITS_KEY, String(visits));
  const ok = localStorage.getItem(VISITS_KEY) === String(visits);
  return { ok, detail: `visit ${visits} (key ${VISITS_KEY})`, data: visits };
}

export async function config() {
  const doc = await fetchJson('/config.json', { cache: 'no-store' });
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('not a JSON object');
  const parts = [`serverName "${doc.serverName}"`];
  parts.push(doc.gatewayUrl ? `gatewayUrl ${doc.gatewayUrl}` : 'no gatewayUrl (not completed by the desktop)');
  if (doc.desktop && doc.desktop.version) parts.push(`desktop ${doc.desktop.version}`);
  return { ok: typeof doc.serverName === 'string', detail: parts.join(' · '), data: doc };
}

export async function version() {
  const doc = await fetchJson('/version.json', { cache: 'no-store' });
  const stamp = doc && doc.assets;
  const ok = typeof stamp === 'string' && STAMP_FORM.test(stamp);
  const detail = ok ? `stamp ${stamp}${doc.build ? ` · build ${doc.build}` : ''}` : 'no valid "assets" stamp';
  return { ok, detail, data: ok ? { stamp, build: doc.build } : null };
}

export async function level(base, path) {
  const level = await fetchJson(base + path);
  const valid = Array.isArray(level.map) && level.map.length === level.height && Array.isArray(level.tileset)
    && Array.isArray(level.sprites) && level.map.every((cells) => cells.length === level.width);
  if (!valid) throw new Error(`${path} is not a level`);
  return {
    ok: true,
    detail: `"${level.name}" ${level.width}×${level.height}, ${level.tileset.length} tiles, ${level.sprites.length} sprites`,
    data: level,
  };
}

export async function scene(canvas, base, level, label) {
  const { images, failed } = await loadImages(level, base);
  drawScene(canvas, level, images, label);
  const colours = sampledColours(canvas);
  const total = imagePaths(level).length;
  const ok = failed.length === 0 && colours > 20;
  let detail = `${images.size} of ${total} images from ${base}, ${colours} colours drawn`;
  if (failed.length) detail = `${failed.length} of ${total} images failed (${failed.slice(0, 3).join(', ')})`;
  return { ok, detail };
}

export async function webAudio(base) {
  const response = await fetch(base + SOUND);
  if (!response.ok) throw new Error(`${SOUND}: HTTP ${response.status}`);
  const bytes = await response.arrayBuffer();
  const Offline = window.OfflineAudioContext || window.webkitOfflineAudioContext;
  if (!Offline) throw new Error('no OfflineAudioContext');
  const context = new Offline(1, 22050, 22050);
  const buffer = await new Promise((resolve, reject) => {
    const promise = context.decodeAudioData(bytes, resolve, reject);
    if (promise && promise.catch) promise.catch(reject);
  });
  const ok = buffer.duration > 0 && buffer.length > 0;
  return { ok, detail: `${SOUND}: ${bytes.byteLength} bytes → ${buffer.duration.toFixed(2)} s, ${buffer.numberOfChannels} channel(s)` };
}

const MEDIA_ERRORS = { 1: 'ABORTED', 2: 'NETWORK', 3: 'DECODE', 4: 'SRC_NOT_SUPPORTED' };

export function audioElement(base, limitMs) {
  const url = base + AUDIO_ELEMENT_SOUND;
  const audio = document.createElement('audio');
  audio.preload = 'auto';
  audio.hidden = true;
  document.body.append(audio);
  const started = performance.now();
  return new Promise((resolve) => {
    let settled = false;
    const finish = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      audio.removeAttribute('src');
      audio.load();
      audio.remove();
      resolve(result);
    };
    const timer = setTimeout(() => finish({
      ok: false,
      detail: `no canplaythrough within ${limitMs / 1000} s (readyState ${audio.readyState}, networkState ${audio.networkState})`,
    }), limitMs);
    audio.addEventListener('canplaythrough', () => finish({
      ok: true,
      detail: `${url}: canplaythrough after ${Math.round(performance.now() - started)} ms, ${audio.duration.toFixed(2)} s`,
    }), { once: true });
    audio.addEventListener('error', () => {
      const code = audio.error ? audio.error.code : 0;
      finish({ ok: false, detail: `${url}: media error ${code} (MEDIA_ERR_${MEDIA_ERRORS[code] || 'UNKNOWN'})` });
    }, { once: true });
    audio.src = url;
    audio.load();
  });
}

async function echoOf(response, what) {
  if (!response.ok) throw new Error(`${what}: HTTP ${response.status}`);
  return response.json();
}

export async function api() {
  const body = JSON.stringify({ hello: 'kelvane', level: 1, items: ['coin', 'gem'] });
  const bytes = new TextEncoder().encode(body);
  const echo = await echoOf(await fetch('/api/echo', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body,
  }), 'POST /api/echo');
  const expected = await digest16(bytes);
  const problems = [];
  if (echo.method !== 'POST') problems.push(`method ${echo.method}`);
  if (echo.path !== '/api/echo') problems.push(`path ${echo.path}`);
  if (!String(echo.contentType).startsWith('application/json')) problems.push(`content type ${echo.contentType}`);
  if (echo.length !== bytes.length) problems.push(`length ${echo.length} ≠ ${bytes.length}`);
  if (echo.sha256 !== expected) problems.push('digest differs');
  return {
    ok: problems.length === 0,
    detail: problems.length ? `echo differs: ${problems.join(', ')}` : `POST /api/echo: ${bytes.length} bytes echoed, digest matches`,
  };
}

export function websocket(url, limitMs) {
  return new Promise((resolve) => {
    const message = `kelvane-demo ${Math.random().toString(36).slice(2)}`;
    const started = performance.now();
    let socket;
    const finish = (result) => {
      clearTimeout(timer);
      try {
        socket.close();
      } catch (error) {
        // already closed
      }
      resolve(result);
    };
    const timer = setTimeout(() => finish({ ok: false, detail: `${url}: no echo within ${limitMs / 1000} s` }), limitMs);
    try {
      socket = new WebSocket(url);
    } catch (error) {
      clearTimeout(timer);
      resolve({ ok: false, detail: `${url}: ${error.message}` });
      return;
    }
    socket.addEventListener('open', () => socket.send(message));
    socket.addEventListener('message', (event) => {
      const ok = event.data === message;
      finish({ ok, detail: ok ? `${url}: echo in ${Math.round(performance.now() - started)} ms` : `${url}: wrong echo` });
    });
    socket.addEventListener('error', () => finish({ ok: false, detail: `${url}: connection failed` }));
    socket.addEventListener('close', (event) => finish({ ok: false, detail: `${url}: closed (code ${event.code}) before the echo` }));
  });
}

function short(hex) {
  return String(hex).slice(0, 12);
}

export async function uploadBlob() {
  const bytes = patternBytes(48 * 1024 + 77, 1);
  const blob = new Blob([bytes], { type: 'application/octet-stream' });
  const echo = await echoOf(await fetch('/api/upload', { method: 'POST', body: blob }), 'POST /api/upload');
  const expected = await digest16(bytes);
  const ok = echo.length === bytes.length && echo.sha256 === expected;
  return {
    ok,
    detail: `sent ${bytes.length} B (${short(expected)}), echoed ${echo.length} B (${short(echo.sha256)})`,
  };
}

// The multipart body a browser sends for the form of uploadFormData, given its boundary.
function multipartBody(boundary, fields, file) {
  const encoder = new TextEncoder();
  const parts = [];
  for (const [name, value] of fields) {
    parts.push(encoder.encode(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`));
  }
  parts.push(encoder.encode(`--${boundary}\r\nContent-Disposition: form-data; name="${file.field}"; filename="${file.name}"\r\n`
    + `Content-Type: ${file.type}\r\n\r\n`));
  parts.push(file.bytes);
  parts.push(encoder.encode(`\r\n--${boundary}--\r\n`));
  const body = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    body.set(part, at);
    at += part.length;
  }
  return body;
}

export async function uploadFormData() {
  const file = {
    field: 'file', name: 'save-01.bin', type: 'application/octet-stream', bytes: patternBytes(32 * 1024 + 5, 2),
  };
  const fields = [['slot', 'save-01']];
  const form = new FormData();
  for (const [name, value] of fields) form.append(name, value);
  form.append(file.field, new File([file.bytes], file.name, { type: file.type }));

  const echo = await echoOf(await fetch('/api/upload', { method: 'POST', body: form }), 'POST /api/upload');
  // The body sent cannot be read back; it is rebuilt from the random boundary that the echoed
  // content type names.
  const boundary = boundaryOf(echo.contentType);
  if (!String(echo.contentType).startsWith('multipart/form-data') || !boundary) {
    return { ok: false, detail: `echoed content type "${echo.contentType}" is not multipart with a boundary` };
  }
  const expectedBytes = multipartBody(boundary, fields, file);
  const expected = await digest16(expectedBytes);
  const ok = echo.length === expectedBytes.length && echo.sha256 === expected;
  return {
    ok,
    detail: `file ${file.bytes.length} B in a ${expectedBytes.length} B form (${short(expected)}), echoed ${echo.length} B (${short(echo.sha256)})`,
  };
}
