// Launch readiness: which screen the page opens first. A null answer means "could not ask"
// (the dashboard or its runtime did not answer), never "not ready".
'use strict';

const LumetraReadiness = (() => {
  const TAB_BY_ROUTE = { overview: 'overview' };

  async function load() {
    try {
      const res = await fetch('/api/readiness', { headers: { Accept: 'application/json' } });
      if (!res.ok) return null;
      const body = await res.json();
      return body && typeof body === 'object' ? body : null;
    } catch (_) {
      return null;
    }
  }

  function tabForRoute(route) {
    return Object.prototype.hasOwnProperty.call(TAB_BY_ROUTE, route) ? TAB_BY_ROUTE[route] : null;
  }

  return { load, tabForRoute };
})();
