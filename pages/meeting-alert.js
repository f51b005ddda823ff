// The meeting-start alert: shows the subject and time from the page's query
// and sends "kimur-cmd://meeting-alert/join" or ".../dismiss"; unanswered,
// it dismisses itself after two minutes.
'use strict';
(() => {
  const send = (action) => KimurCommand.send('meeting-alert', action);
  const texts = MeetingAlertTexts.alertTexts(location.search);
  const subject = document.getElementById('subject');
  subject.textContent = texts.subject;
  subject.title = texts.tooltip;
  document.getElementById('label').textContent = texts.label;

  document.getElementById('join').addEventListener('click', () => send('join'));
  document.getElementById('later').addEventListener('click', () => send('dismiss'));
  setTimeout(() => send('dismiss'), MeetingAlertTexts.DISMISS_AFTER_MS);
})();
