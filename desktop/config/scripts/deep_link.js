// Deep-link page API.
(function () {
  var api = window.__LUMETRA__;
  if (!api) {
    return;
  }
  api.deepLink = {
    getCurrent: function () {
      return api.core.invoke("plugin:deep-link|get_current", {});
    },
  };
})();
