// The page side of the shell's page command: a page asks its window's native
// handler for an action by sending `kimur_cmd` with a "kimur-cmd" URL whose
// host names the window's handler, whose path names the action and whose
// query carries the action's form-encoded arguments. The answer is not used;
// a refusal is only written to the console.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KimurCommand = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // "kimur-cmd://" host "/" action, then "?" and the pairs when there are any;
  // the pairs are form-encoded (a space as "+"), in the order given.
  function commandUrl(host, action, params) {
    const query = new URLSearchParams();
    for (const [key, value] of Object.entries(params || {})) query.append(key, String(value));
    const pairs = query.toString();
    return `kimur-cmd://${host}/${action}` + (pairs ? `?${pairs}` : '');
  }

  function send(host, action, params) {
    const url = commandUrl(host, action, params);
    const bridge = typeof window !== 'undefined' && window.kimur;
    if (!bridge) {
      console.error(`kimur_cmd ${url}: нет связи с приложением`);
      return Promise.resolve();
    }
    return Promise.resolve()
      .then(() => bridge.invoke('kimur_cmd', {url}))
      .then(() => undefined, (error) => { console.error(`kimur_cmd ${url}: ${error}`); });
  }

  return {commandUrl, send};
});
