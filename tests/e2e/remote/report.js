// The remote site's pages report what happened to their own server's /api/report (the window
// tests read it from that server's record of requests).
window.remoteReport = function (scenario, fields) {
  var body = { scenario: scenario };
  for (var key in fields) body[key] = fields[key];
  return fetch('/api/report', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  }).catch(function () {});
};
window.wait = function (ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); };
