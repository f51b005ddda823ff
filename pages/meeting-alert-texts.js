// The texts of the meeting-start alert from its page query: the subject line,
// its tooltip and the label with the meeting's time. The page and node's
// tests share this file.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MeetingAlertTexts = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // Unanswered, the alert dismisses itself after two minutes.
  const DISMISS_AFTER_MS = 120000;

  // search: the page's query ("?subject=…&when=…"), form-encoded.
  function alertTexts(search) {
    const query = new URLSearchParams(search);
    const subject = query.get('subject') || '';
    return {
      subject: subject || 'Встреча',
      tooltip: subject,
      label: 'Встреча началась · ' + (query.get('when') || ''),
    };
  }

  return {DISMISS_AFTER_MS, alertTexts};
});
