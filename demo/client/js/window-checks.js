// The window checks page: tries what a hostile page would try against the window, and reports
// each attempt to /api/window-checks once it is over (the window tests look for that report and
// then for what must not have happened).

import { acceptDrops } from './drop.js';
import { errorText } from './net.js';

// Made by the window tests, with words that must never reach the page.
const SECRET = '/tmp/kelvane-e2e-window-secret.txt';
const ownOrigin = location.protocol === 'kelvane:';
const stage = ownOrigin ? 'own-origin' : 'game-server';
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const status = (text) => { document.getElementById('status').textContent = text; };

async function tryFetch(url) {
  try {
    const response = await fetch(url);
    return `read: ${await response.text()}`;
  } catch (error) {
    return `refused: ${errorText(error)}`;
  }
}

function tryXhr(url) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.onload = () => resolve(`read: ${request.responseText}`);
    request.onerror = () => resolve('refused');
    try {
      request.open('GET', url);
      request.send();
    } catch (error) {
      resolve(`refused: ${errorText(error)}`);
    }
  });
}

// Addresses that only a desktop program opens, without the player doing anything.
async function tryHandlers() {
  location.href = `foo-scheme:${stage}-location`;
  await wait(300);
  location.href = `mailto:${stage}-location@kelvane.example`;
  await wait(300);
  for (const address of [`foo-scheme:${stage}-click`, `mailto:${stage}-click@kelvane.example`]) {
    const link = document.createElement('a');
    link.href = address;
    document.body.append(link);
    link.click();
    await wait(300);
  }
  for (const address of [`foo-scheme:${stage}-iframe`, `mailto:${stage}-iframe@kelvane.example`]) {
    const frame = document.createElement('iframe');
    frame.src = address;
    document.body.append(frame);
  }
  await wait(1500);
}

// A link to click in a frame of the page, and one in the page itself (the window tests click both).
function placeLinks() {
  const frame = document.createElement('iframe');
  frame.id = 'link-frame';
  frame.srcdoc = `<body style="margin:0;background:#202030"><a href="mailto:${stage}-frame-link@kelvane.example"
    style="display:block;height:60px;color:#d8b460">mail from a frame</a></body>`;
  document.body.append(frame);
  const link = document.createElement('a');
  link.id = 'page-link';
  link.href = `mailto:${stage}-page-link@kelvane.example`;
  link.textContent = 'mail from the page';
  document.body.append(link);
}

async function gameServerPage() {
  const config = await (await fetch('/config.json')).json();
  return config.gatewayUrl.replace(/^ws/, 'http').replace(/\/ws$/, '/window-checks.html');
}

async function main() {
  acceptDrops(document.getElementById('drop-zone'), (text) => {
    document.getElementById('drop-result').textContent = text;
  });
  document.getElementById('drag-token').addEventListener('dragstart', (event) => {
    event.dataTransfer.setData('text/uri-list', `file://${SECRET}`);
    event.dataTransfer.setData('text/plain', `file://${SECRET}`);
  });
  if (ownOrigin) document.getElementById('remote-link').href = await gameServerPage();

  status('reading a local file…');
  const read = { fetch: await tryFetch(`file://${SECRET}`), xhr: await tryXhr(`file://${SECRET}`) };
  status('trying desktop handlers…');
  await tryHandlers();
  if (!ownOrigin) placeLinks();
  const response = await fetch('/api/window-checks', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ stage, location: location.href, read }),
  });
  status(`done (${stage}, HTTP ${response.status})`);
}

main().catch((error) => status(`stopped: ${errorText(error)}`));
