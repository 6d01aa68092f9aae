// Updater page API.
(function () {
  var api = window.__LUMETRA__;
  if (!api) {
    return;
  }
  api.updater = {
    check: function () {
      return api.core.invoke("plugin:updater|check", {});
    },
  };
})();
