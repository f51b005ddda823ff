// The loading page of the login window. kimurLoading(title, status, fraction)
// sets the heading, the status line and the progress bar (fraction 0 to 1).
'use strict';

function loadingWidth(fraction) {
  const value = Number(fraction);
  const clamped = Number.isFinite(value) ? Math.min(Math.max(value, 0), 1) : 0;
  return Math.round(clamped * 100) + '%';
}

window.kimurLoading = function kimurLoading(title, status, fraction) {
  document.getElementById('title').textContent = String(title);
  document.getElementById('status').textContent = String(status);
  document.getElementById('bar').style.width = loadingWidth(fraction);
};
