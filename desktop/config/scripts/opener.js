// Opener page API: opens an address in the system's browser.
(function () {
  var api = window.__LUMETRA__;
  if (!api) {
    return;
  }
  api.opener = {
    openUrl: function (url) {
      return api.core.invoke("plugin:opener|open_url", { url: url });
    },
  };
})();
