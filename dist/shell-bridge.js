// Drives the page's start/stop block when the page runs inside the desktop window.
// Outside the desktop shell there is no page bridge, and the script does nothing.
(function () {
  'use strict';

  var STATUS_REFRESH_MS = 5000;
  var bridge = window.__TESSALY__;
  if (!bridge || typeof bridge.invoke !== 'function') return;

  function onReady(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
    else fn();
  }

  onReady(function () {
    var root = document.getElementById('tessaly-root') || document;
    var status = root.querySelector('#server-status');
    var startButton = root.querySelector('#btn-start-server');
    var stopButton = root.querySelector('#btn-stop-server');
    if (!status || !startButton || !stopButton) return;

    document.body.setAttribute('data-shell', 'true');

    function showStatus(running) {
      // Greyed out for the eye, unavailable for a screen reader too.
      startButton.classList.toggle('disabled', running);
      startButton.setAttribute('aria-disabled', String(running));
      stopButton.classList.toggle('disabled', !running);
      stopButton.setAttribute('aria-disabled', String(!running));
      status.textContent = running ? 'Server Running' : 'Server Stopped';
      status.className = 'status-indicator ' + (running ? 'running' : 'stopped');
    }

    function updateStatus() {
      return bridge.invoke('get_server_status').then(function (running) {
        showStatus(running === true);
      }, function (error) {
        console.error('Failed to get server status:', error);
      });
    }

    startButton.addEventListener('click', function () {
      if (startButton.classList.contains('disabled')) return;
      bridge.invoke('start_server').then(updateStatus, function (error) {
        window.alert('Failed to start server: ' + error);
      });
    });

    stopButton.addEventListener('click', function () {
      if (stopButton.classList.contains('disabled')) return;
      bridge.invoke('stop_server').then(updateStatus, function (error) {
        window.alert('Failed to stop server: ' + error);
      });
    });

    updateStatus();
    window.setInterval(updateStatus, STATUS_REFRESH_MS);
  });
})();
