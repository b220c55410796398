// A classic script: if the module scripts never start, it is the one left to say so on screen.
(function () {
  setTimeout(function () {
    if (window.kelvaneDemoStarted) return;
    var row = document.querySelector('[data-check="modules"]');
    if (!row) return;
    row.className = 'check fail';
    row.querySelector('.detail').textContent = 'module scripts did not run within 8 s';
    document.getElementById('summary').textContent = 'ES modules did not load';
  }, 8000);
})();
