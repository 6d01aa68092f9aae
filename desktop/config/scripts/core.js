// The page API: a global object whose calls go through the window's page bridge.
(function () {
  if (window.__LUMETRA__ || typeof qt === "undefined" || !qt.webChannelTransport) {
    return;
  }
  var bridge = null;
  var waiting = [];
  var handlers = {};
  var nextHandler = 1;
  var calls = {};
  var nextCall = 1;
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var call = function () {
        bridge.invoke(id, command, JSON.stringify(args || {}));
      };
      calls[id] = { resolve: resolve, reject: reject, call: call };
      if (bridge) {
        call();
      } else {
        waiting.push(call);
      }
    });
  }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.answered.connect(function (id, answer) {
      var pending = calls[id];
      if (!pending) {
        return;
      }
      var result = JSON.parse(answer);
      if (result.loading) {
        // The window admits no call while it loads this document: again a moment later.
        setTimeout(pending.call, 50);
        return;
      }
      delete calls[id];
      if (result.ok) {
        pending.resolve(result.value);
      } else {
        pending.reject(result.error);
      }
    });
    bridge.eventRaised.connect(function (handler, name, payload) {
      var callback = handlers[handler];
      if (callback) {
        callback({ event: name, id: handler, payload: JSON.parse(payload) });
      }
    });
    waiting.splice(0).forEach(function (call) {
      call();
    });
  });
  function listen(name, callback) {
    var handler = nextHandler++;
    handlers[handler] = callback;
    return invoke("plugin:event|listen", { event: name, handler: handler }).then(function () {
      return function () {
        delete handlers[handler];
        return invoke("plugin:event|unlisten", { event: name, eventId: handler });
      };
    });
  }
  window.__LUMETRA__ = {
    core: { invoke: invoke },
    event: { listen: listen },
  };
})();
