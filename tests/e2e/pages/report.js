// Collects named checks and posts them to /report once the page calls finish().
var checks = [];
function log(text) {
  fetch("/log", { method: "POST", body: String(text) });
}
function check(name, ok, detail) {
  checks.push({ name: name, ok: !!ok, detail: detail === undefined ? "" : String(detail) });
  log((ok ? "pass " : "FAIL ") + name + (detail === undefined ? "" : " (" + detail + ")"));
}
function finish(extra) {
  var report = Object.assign({ ok: checks.length > 0 && checks.every(function (c) { return c.ok; }), checks: checks }, extra || {});
  return fetch("/report", { method: "POST", body: JSON.stringify(report) });
}
function bytesOf(buffer) {
  return Array.prototype.slice.call(new Uint8Array(buffer));
}
function sameBytes(a, b) {
  var x = new Uint8Array(a), y = new Uint8Array(b);
  if (x.length !== y.length) return false;
  for (var i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}
