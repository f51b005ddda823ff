// The small pages that no window of the program opens. A button with
// "data-command" ("host/action") sends that page command; a form with
// "data-frame-command" points the hidden frame named by "data-frame" at that
// command's address, with the form's fields as its query. The program has no
// handler for any of them: the router refuses their hosts, and the frame's
// address is refused before it loads.
(function () {
  'use strict';
  const split = (text) => {
    const slash = text.indexOf('/');
    return [text.slice(0, slash), text.slice(slash + 1)];
  };
  for (const button of document.querySelectorAll('button[data-command]')) {
    button.addEventListener('click', () => KimurCommand.send(...split(button.dataset.command)));
  }
  for (const form of document.querySelectorAll('form[data-frame-command]')) {
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const [host, action] = split(form.dataset.frameCommand);
      const fields = Object.fromEntries(new FormData(form));
      document.getElementById(form.dataset.frame).src = KimurCommand.commandUrl(host, action, fields);
    });
  }
})();
