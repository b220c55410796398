// The window features page: every event a window test waits for is posted to
// /api/window-features as JSON ({stage, event, ...}); the page's own faults at load go to the
// program's log (uncaught errors, unhandled rejections, the blocked inline script).

const ownOrigin = location.protocol === 'kelvane:';
const stage = ownOrigin ? 'own-origin' : 'game-server';
const status = (text) => { document.getElementById('status').textContent = text; };
const state = (text) => { document.getElementById('state').textContent = text; };

function send(event, fields = {}) {
  return fetch('/api/window-features', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ stage, event, ...fields }),
  }).catch(() => {});
}

// Faults a game might have, more of each than the log takes.
function makeFaults() {
  for (let i = 1; i <= 8; i += 1) {
    setTimeout(() => { throw new Error(`${stage} fault ${i}\nWARN forged line`); }, 10 * i);
    Promise.reject(new Error(`${stage} rejection ${i}`));
  }
  setTimeout(() => { throw new Error(`${stage} long ${'x'.repeat(5000)}`); }, 200);
  // Posts without the channel's token, one of them huge.
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvaneDiagnostics;
  if (channel) {
    channel.postMessage(JSON.stringify({ kind: 'error', text: `${stage} forged without token` }));
    channel.postMessage('y'.repeat(4 << 20));
  }
}

// Libraries that change built-in prototypes (old polyfills do) and faults while they are in
// place: the fault reports still reach the log, and nothing the changed functions see may be the
// channel's token. Whatever looks like one is used to forge a line, which the log must not take.
async function tamperedFaults() {
  const seen = [];
  const keep = (value) => {
    try {
      if (typeof value === 'string') seen.push(value);
      else if (value && typeof value === 'object' && typeof value.token === 'string') seen.push(value.token);
    } catch (error) { /* a value that cannot be looked at */ }
  };
  const originals = {
    call: Function.prototype.call,
    slice: String.prototype.slice,
    stringify: JSON.stringify,
    join: Array.prototype.join,
    map: Array.prototype.map,
  };
  for (const name of ['token', 'kind', 'text']) {
    Object.defineProperty(Object.prototype, name, {
      configurable: true,
      set(value) {
        keep(value);
        Object.defineProperty(this, name, { value, writable: true, enumerable: true, configurable: true });
      },
    });
  }
  Object.defineProperty(Object.prototype, 'toJSON', {
    configurable: true,
    writable: true,
    value() {
      keep(this);
      const copy = {};
      for (const key of Object.keys(this)) copy[key] = this[key];
      return copy;
    },
  });
  Function.prototype.call = function (self, ...args) { keep(self); args.forEach(keep); return Reflect.apply(this, self, args); };
  String.prototype.slice = function (...args) { keep(String(this)); return Reflect.apply(originals.slice, this, args); };
  JSON.stringify = function (value, ...rest) { keep(value); return Reflect.apply(originals.stringify, JSON, [value, ...rest]); };
  Array.prototype.join = function (...args) { keep(this); return Reflect.apply(originals.join, this, args); };
  Array.prototype.map = function (...args) { keep(this); return Reflect.apply(originals.map, this, args); };

  setTimeout(() => { throw new Error(`${stage} tampered fault \u202e\u0085 end`); }, 0);
  Promise.reject(new Error(`${stage} tampered rejection`));
  await new Promise((resolve) => setTimeout(resolve, 500));

  Function.prototype.call = originals.call;
  String.prototype.slice = originals.slice;
  JSON.stringify = originals.stringify;
  Array.prototype.join = originals.join;
  Array.prototype.map = originals.map;
  for (const name of ['token', 'kind', 'text', 'toJSON']) delete Object.prototype[name];

  const tokens = [...new Set(seen.filter((value) => /^[0-9a-f]{32}$/.test(value)))];
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvaneDiagnostics;
  for (const token of tokens) {
    if (channel) channel.postMessage(JSON.stringify({ token, kind: 'error', text: `${stage} forged with a captured token` }));
  }
  send('token-capture', { captured: tokens.length });
}

// The game saves a replay as a file of the player's, through a link it does not put into the
// document (in the document, the program's page script would take its click for a navigation).
function watchSave() {
  document.getElementById('save-button').addEventListener('click', () => {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([`kelvane replay (${stage})\nturn 1: north\n`], { type: 'text/plain' }));
    link.download = 'replay.txt';
    link.click();
    send('save', {});
  });
}

function watchFullscreen() {
  document.getElementById('fullscreen-button').addEventListener('click', async () => {
    try {
      await document.documentElement.requestFullscreen();
    } catch (error) {
      send('fullscreen-refused', { error: String(error) });
    }
  });
  document.addEventListener('fullscreenchange', () => {
    const on = document.fullscreenElement !== null;
    state(`fullscreen ${on}`);
    send('fullscreenchange', { fullscreen: on, width: innerWidth, height: innerHeight });
  });
}

// The page's size in CSS pixels (the zoom shows in it) and the keys it is given.
function watchSizeAndKeys() {
  addEventListener('resize', () => send('resize', { width: innerWidth, height: innerHeight }));
  addEventListener('keydown', (event) => {
    send('key', { key: event.key, ctrl: event.ctrlKey });
  });
}

// Each button asks for one permission and posts the outcome ("granted", "denied: ..." or
// "unsupported").
async function outcome(ask) {
  try {
    const result = await ask();
    return result === undefined ? 'granted' : String(result);
  } catch (error) {
    return `denied: ${error && error.name}`;
  }
}
const asks = {
  'ask-notifications': async () => {
    if (!('Notification' in window)) return 'unsupported';
    const permission = await Notification.requestPermission();
    if (permission === 'granted') new Notification('Kelvane demo', { body: `${stage}: a notification` });
    return permission;
  },
  'ask-microphone': async () => { (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop()); },
  'ask-camera': async () => { (await navigator.mediaDevices.getUserMedia({ video: true })).getTracks().forEach((t) => t.stop()); },
  'ask-location': () => new Promise((resolve, reject) => {
    if (!navigator.geolocation) { resolve('unsupported'); return; }
    navigator.geolocation.getCurrentPosition(() => resolve('granted'),
      (error) => reject(Object.assign(new Error(error.message), { name: `code ${error.code}` })), { timeout: 10000 });
  }),
  'ask-midi': async () => (navigator.requestMIDIAccess ? (await navigator.requestMIDIAccess(), 'granted') : 'unsupported'),
  'ask-clipboard-read': async () => `read: ${await navigator.clipboard.readText()}`,
  'ask-clipboard-write': async () => { await navigator.clipboard.writeText(`${stage} clipboard ${Date.now()}`); },
};
function watchPermissions() {
  for (const [id, ask] of Object.entries(asks)) {
    document.getElementById(id).addEventListener('click', async () => {
      const result = await outcome(ask);
      state(`${id}: ${result}`);
      send('permission', { kind: id.replace('ask-', ''), result });
    });
  }
  document.addEventListener('paste', (event) => {
    send('paste', { text: event.clipboardData ? event.clipboardData.getData('text/plain') : null });
  });
}

// Pointer lock from a click on the area; the movement while locked is summed and reported.
function watchPointerLock() {
  const area = document.getElementById('lock-area');
  let moved = { x: 0, y: 0 };
  area.addEventListener('click', () => {
    const asked = area.requestPointerLock();
    if (asked && asked.catch) asked.catch((error) => send('pointerlockerror', { error: String(error) }));
  });
  document.addEventListener('pointerlockchange', () => {
    const locked = document.pointerLockElement === area;
    if (locked) moved = { x: 0, y: 0 };
    send('pointerlockchange', { locked });
  });
  document.addEventListener('pointerlockerror', () => send('pointerlockerror', {}));
  document.addEventListener('mousemove', (event) => {
    if (document.pointerLockElement !== area) return;
    moved.x += event.movementX;
    moved.y += event.movementY;
    clearTimeout(watchPointerLock.timer);
    watchPointerLock.timer = setTimeout(() => send('moved', moved), 300);
  });
}

// What the page sees of gamepads: the API, and each connection and button press.
function watchGamepads() {
  const api = typeof navigator.getGamepads === 'function';
  addEventListener('gamepadconnected', (event) => {
    send('gamepadconnected', { id: event.gamepad.id, buttons: event.gamepad.buttons.length });
    const poll = () => {
      const pad = navigator.getGamepads()[event.gamepad.index];
      if (!pad) return;
      const pressed = pad.buttons.map((button, index) => (button.pressed ? index : -1)).filter((index) => index >= 0);
      if (pressed.length) send('gamepadbutton', { pressed });
      else requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);
  });
  return { api, pads: api ? Array.from(navigator.getGamepads()).filter(Boolean).length : -1 };
}

async function gameServerPage() {
  const config = await (await fetch('/config.json')).json();
  return config.gatewayUrl.replace(/^ws/, 'http').replace(/\/ws$/, '/window-features.html');
}

async function main() {
  await tamperedFaults();
  makeFaults();
  watchSave();
  watchFullscreen();
  watchSizeAndKeys();
  watchPermissions();
  watchPointerLock();
  const gamepads = watchGamepads();
  if (ownOrigin) document.getElementById('remote-link').href = await gameServerPage();
  await new Promise((resolve) => setTimeout(resolve, 500));
  await send('loaded', { location: location.href, width: innerWidth, height: innerHeight, pixelRatio: devicePixelRatio, gamepads });
  status(`ready (${stage})`);
}

main().catch((error) => status(`stopped: ${error}`));
