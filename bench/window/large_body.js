// bench/rss_large_body.sh: says the page is ready, waits while the benchmark notes the program's
// memory, posts a body of 300 MiB that the program refuses (413), and reports the answer.
async function main() {
  await fetch('/api/ready', { method: 'POST', body: 'ready' });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  let status;
  try {
    status = (await fetch('/api/upload', { method: 'POST', body: new Uint8Array(300 << 20) })).status;
  } catch (error) {
    status = `failed: ${error}`;
  }
  await fetch('/api/report', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ status }),
  });
}
main();
