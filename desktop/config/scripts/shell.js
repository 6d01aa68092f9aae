// Shell page API: runs the lumetra-mcp program shipped beside this one.
(function () {
  var api = window.__LUMETRA__;
  if (!api) {
    return;
  }
  api.shell = {
    execute: function (program, args) {
      return api.core.invoke("plugin:shell|execute", { program: program, args: args || [],
                                                       sidecar: true });
    },
  };
})();
