// Small helpers for the checks: time limits, JSON fetches and the digest the dev server echoes.

export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export async function fetchJson(url, init) {
  const response = await fetch(url, init);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.json();
}

export async function sha256Hex(bytes) {
  if (!(globalThis.crypto && crypto.subtle)) throw new Error('crypto.subtle is not available');
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...hash].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// Hex of the first 16 bytes of SHA-256, as the dev server reports a body.
export async function digest16(bytes) {
  return (await sha256Hex(bytes)).slice(0, 32);
}

export function patternBytes(length, seed) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 31 + seed * 7 + (i >> 8)) & 255;
  return bytes;
}

export function boundaryOf(contentType) {
  const match = /boundary=("?)([^";]+)\1/i.exec(contentType || '');
  return match ? match[2] : null;
}

export function errorText(error) {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}
