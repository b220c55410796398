// The demo's entry module: runs every start-up check, shows each outcome as it settles, draws the
// scene, and reports the whole to /api/report once everything has settled.

import * as checks from './checks.js';
import { acceptDrops } from './drop.js';
import { drawLoading } from './scene.js';
import { caption, checkNames, fact, mark, progress, showError } from './ui.js';
import { errorText, withTimeout } from './net.js';
import { enterVault, reportVault } from './vault.js';

window.kelvaneDemoStarted = true;

const LIMIT_MS = 10000;
const DEFAULT_LEVEL = 'levels/level-01.json';

const names = checkNames();
const results = {};
const timings = { modulesStarted: Math.round(performance.now()) };
const spans = {}; // check -> [start, end] in ms since the time origin, for the benchmarks' tables
let settledCount = 0;

window.addEventListener('error', (event) => showError(`script error: ${event.message}`));
window.addEventListener('unhandledrejection', (event) => showError(`unhandled: ${errorText(event.reason)}`));

// Runs one check under a time limit and shows its outcome; resolves to its data, or null.
async function run(name, work, limitMs = LIMIT_MS) {
  mark(name, 'running', 'running…');
  const started = performance.now();
  let outcome;
  try {
    outcome = await withTimeout(Promise.resolve().then(work), limitMs, name);
  } catch (error) {
    outcome = { ok: false, detail: errorText(error) };
  }
  const ended = performance.now();
  timings[name] = Math.round(ended - started);
  spans[name] = [tenths(started), tenths(ended)];
  results[name] = { ok: Boolean(outcome.ok), detail: String(outcome.detail) };
  mark(name, outcome.ok ? 'pass' : 'fail', results[name].detail);
  settledCount += 1;
  progress(settledCount, names.length, Object.values(results).filter((r) => r.ok).length);
  return outcome.data ?? null;
}

function assetBase(configuration, version) {
  const root = (configuration && typeof configuration.assetBase === 'string' ? configuration.assetBase : '/assets/v1')
    .replace(/\/+$/, '');
  return version && version.stamp ? `${root}/s.${version.stamp}/` : `${root}/`;
}

function gatewayOf(configuration) {
  if (configuration && typeof configuration.gatewayUrl === 'string') return configuration.gatewayUrl;
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

// The community pages live on the game server, beside its WebSocket.
function communityPage(configuration) {
  return gatewayOf(configuration).replace(/^ws/, 'http').replace(/\/ws$/, '/community.html');
}

function wireLinks() {
  document.getElementById('open-button').addEventListener('click', () => {
    const opened = window.open('https://example.org/', '_blank');
    fact('open-result', `window.open returned ${opened === null ? 'null' : 'a window'}`);
  });
}

function tenths(ms) {
  return Math.round(ms * 10) / 10;
}

// What the page loaded and when (Resource and Navigation Timing), for the benchmarks' tables: each
// entry as [path, initiator, start, response start, end, bytes], times in ms since the time origin.
function loadTimings() {
  const entries = performance.getEntriesByType('resource').map((entry) => {
    const url = new URL(entry.name);
    return [url.protocol === location.protocol && url.host === location.host ? url.pathname : entry.name,
      entry.initiatorType, tenths(entry.startTime), tenths(entry.responseStart), tenths(entry.responseEnd),
      entry.decodedBodySize];
  });
  const navigation = performance.getEntriesByType('navigation')[0];
  const phases = {};
  if (navigation) {
    for (const key of ['fetchStart', 'requestStart', 'responseStart', 'responseEnd', 'domInteractive',
      'domContentLoadedEventEnd', 'loadEventEnd']) phases[key] = tenths(navigation[key]);
  }
  return { resources: entries, navigation: phases };
}

async function sendReport(extra) {
  const report = { ready: true, checks: results, timings, spans, ...loadTimings(), ...extra };
  try {
    const response = await fetch('/api/report', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(report),
    });
    fact('fact-report', response.ok ? `sent (HTTP ${response.status})` : `refused (HTTP ${response.status})`);
  } catch (error) {
    fact('fact-report', `not sent: ${errorText(error)}`);
  }
}

// The vault opens from its button once the asset base is known; "#level" in the address, or
// "enterLevel": true in the configuration, enters it at that moment without a click.
function offerVault(base, configured) {
  const button = document.getElementById('vault-button');
  const show = (text) => fact('vault-state', text);
  let entered = false;
  const enter = async (root) => {
    if (entered) return;
    entered = true;
    button.disabled = true;
    try {
      const result = await enterVault(root, show);
      show(`${result.name}: ${result.files} files, ${(result.bytes / 1048576).toFixed(1)} MiB in ${Math.round(result.loadedAt - result.enteredAt)} ms`);
      await reportVault(result);
    } catch (error) {
      show(`the vault did not load: ${errorText(error)}`);
    }
  };
  Promise.all([base, configured]).then(([root, config]) => {
    button.disabled = false;
    show('ready to enter');
    button.addEventListener('click', () => enter(root));
    if (location.hash === '#level' || (config && config.enterLevel === true)) enter(root);
  });
}

async function main() {
  wireLinks();
  acceptDrops(document.querySelector('.stage'), (text) => fact('drop-result', text));
  const canvas = document.getElementById('scene');
  drawLoading(canvas, 'Loading…');
  progress(0, names.length, 0);

  const visits = run('storage', checks.storage).then((count) => {
    fact('visits', String(count ?? '—'));
    return count;
  });
  const modules = run('modules', checks.modules);
  const style = run('stylesheet', checks.stylesheet);
  const font = run('font', checks.font);
  const configuration = run('config', checks.config);
  const version = run('version', checks.version);
  const apiCall = run('api', checks.api);

  const configured = configuration.then((config) => {
    if (config) {
      fact('server-name', config.serverName || 'Kelvane');
      fact('fact-gateway', gatewayOf(config));
      fact('fact-desktop', config.desktop && config.desktop.version ? config.desktop.version : 'not in the desktop');
      document.getElementById('community-link').href = communityPage(config);
    }
    return config;
  });
  const socket = configured.then((config) => run('websocket', () => checks.websocket(gatewayOf(config), 8000)));

  const base = Promise.all([configured, version]).then(([config, stamped]) => {
    fact('fact-stamp', stamped ? stamped.stamp : 'none (unstamped URLs)');
    fact('fact-build', stamped && stamped.build ? stamped.build : '—');
    return assetBase(config, stamped);
  });
  offerVault(base, configured);
  const levelPath = configured.then((config) => (config && config.startLevel) || DEFAULT_LEVEL);
  const level = Promise.all([base, levelPath]).then(([root, path]) => run('level', () => checks.level(root, path)));
  const scene = Promise.all([base, level, font]).then(([root, data]) => {
    if (!data) return run('scene', async () => ({ ok: false, detail: 'no level to draw' }));
    caption(`${data.name} — ${data.sprites.length} sprites on ${data.width}×${data.height} tiles`);
    return run('scene', () => checks.scene(canvas, root, data, `assets from ${root}`), 20000);
  });
  const webAudio = base.then((root) => run('webaudio', () => checks.webAudio(root)));
  const audio = base.then((root) => run('audio-element', () => checks.audioElement(root, LIMIT_MS), LIMIT_MS + 2000));

  const stamped = await version;
  await Promise.all([visits, modules, style, font, apiCall, socket, scene, webAudio, audio]);

  // Blob bodies are the request kind most likely to take a web view down; they go last, once
  // everything else is on screen.
  await run('upload-blob', checks.uploadBlob);
  await run('upload-formdata', checks.uploadFormData);

  const settled = performance.now();
  timings.allSettled = Math.round(settled);
  // The wall-clock instant of readiness, which the benchmarks compare with the process's start.
  const readyAt = performance.timeOrigin + settled;
  const navigation = performance.getEntriesByType('navigation')[0];
  if (navigation) {
    timings.domContentLoaded = Math.round(navigation.domContentLoadedEventEnd);
    timings.load = Math.round(navigation.loadEventEnd);
  }
  await sendReport({
    stamp: stamped ? stamped.stamp : null, visits: await visits, location: location.href, readyAt,
  });
  document.title = 'Kelvane Demo — ready';
}

main().catch((error) => showError(`demo stopped: ${errorText(error)}`));
