// The smallest page that shows what the demo's <audio> check costs on WebKit's own side: how long
// an <audio> element (preload auto) takes from its source being set to canplaythrough, for a WAV
// given (a) by its own address, over HTTP straight to the media player or through the kelvane
// scheme by way of the WebKit fix script, and (b) as a data: URL made from the fetched bytes, the
// only form in which a custom scheme's media plays here. Reports the times in ms to /api/report.
const scheme = location.protocol === 'kelvane:';
const sound = scheme ? '/assets/v1/sound.wav' : 'sound.wav';

function untilPlayable(src) {
  return new Promise((resolve) => {
    const audio = document.createElement('audio');
    audio.preload = 'auto';
    document.body.append(audio);
    const started = performance.now();
    const settle = (what) => {
      clearTimeout(timer);
      audio.remove();
      resolve(what === 'canplaythrough' ? Math.round(performance.now() - started) : what);
    };
    const timer = setTimeout(() => settle('timeout'), 5000);
    audio.addEventListener('canplaythrough', () => settle('canplaythrough'), { once: true });
    audio.addEventListener('error', () => settle(`error ${audio.error ? audio.error.code : 0}`), { once: true });
    audio.src = src;
  });
}

function asDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

const dataUrl = await asDataUrl(await (await fetch(sound)).blob());
const times = { address: [], dataUrl: [] };
for (let i = 0; i < 3; i++) {
  times.address.push(await untilPlayable(sound));
  times.dataUrl.push(await untilPlayable(dataUrl));
}
await fetch('/api/report', {
  method: 'POST',
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ media: times, scheme }),
});
