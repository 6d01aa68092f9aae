// Overview tab renderer: paints #overview-root from one model object (built by app.js).
// Rendering is a pure function of the model; app.js adds the actions (setScope, addRepo,
// browseRepo, connectClients) and wires the buttons through their data-action names. The
// markup helpers (esc, isolated, shownText, keepFocus, BUSY_MARKUP) are the page's, defined
// once in app.js, which loads last; nothing here runs before it has loaded.
'use strict';

const LumetraOverview = (() => {
  function pctStyle(pct) {
    const n = Math.max(0, Math.min(100, Number(pct) || 0));
    return `width:${n}%`;
  }

  function joinNames(names) {
    if (names.length <= 1) return names.join('');
    return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  }

  const PENDING_LABEL = { starting: 'STARTING…', stopping: 'STOPPING…', restarting: 'RESTARTING…' };

  // The dashboard itself did not answer: the service may well be running, so nothing here
  // offers to start or stop it until the dashboard answers again.
  function unreachableCard() {
    return `<div class="ov-status-card stopped" id="ov-status-card">
      <div class="ov-status-left">
        <div class="ov-status-name"><span class="ov-dot"></span><span id="ov-status-name">Dashboard unreachable</span></div>
        <div class="ov-status-meta" id="ov-status-meta">The dashboard is not answering, so the service’s state is unknown. Reconnecting…</div>
      </div>
      <div class="ov-status-actions"></div>
    </div>`;
  }

  // The release that the update state has beside the one that runs; its values are outside text.
  function updateLine(m) {
    const u = m.update;
    if (!u) return '';
    let line;
    if (u.kind === 'staged') line = `Runtime ${isolated(u.release)} is staged — ${m.service.running ? 'RESTART' : 'START'} activates it`;
    else if (u.kind === 'validating') line = `Runtime ${isolated(u.release)} is being validated…`;
    else if (u.kind === 'rolled_back') line = `⚠ Runtime ${isolated(u.release)} failed validation and was rolled back to ${isolated(u.active)}: ${isolated(u.cause)}`;
    else line = `⚠ ${isolated(u.cause)}`;
    const warn = u.kind === 'rolled_back' || u.kind === 'failed';
    return `<div class="ov-status-update ${warn ? 'warn' : ''}" id="ov-status-update">${line}</div>`;
  }

  function statusCard(m) {
    if (m.unreachable) return unreachableCard();
    const s = m.service;
    // Markup: the service's own values are outside text.
    let meta;
    if (m.servicePending) {
      meta = esc(m.servicePending === 'stopping'
        ? 'Stopping…'
        : 'Starting — the runtime takes up to a minute to boot and load the index');
    } else if (s.running) {
      const parts = [];
      if (s.pid !== null && s.pid !== undefined) parts.push(`PID ${isolated(s.pid)}`);
      if (s.uptime) parts.push(`Uptime ${esc(s.uptime)}`);
      if (s.version) parts.push(isolated(s.version));
      if (s.endpoint) parts.push(isolated(s.endpoint));
      meta = parts.join(' · ');
    } else {
      meta = 'Not running';
    }
    let buttons;
    if (m.servicePending) {
      // Busy, not disabled: the button that was pressed keeps the keyboard's place.
      buttons = `<button class="btn btn-primary ov-btn" ${BUSY_MARKUP}>${esc(PENDING_LABEL[m.servicePending])}</button>`;
    } else if (s.running) {
      buttons = '<button class="btn btn-secondary ov-btn" data-action="ov-stop">STOP</button>'
        + '<button class="btn btn-primary ov-btn" data-action="ov-restart">RESTART</button>';
    } else {
      buttons = '<button class="btn btn-primary ov-btn" data-action="ov-start">START</button>';
    }
    return `<div class="ov-status-card ${s.running ? 'running' : 'stopped'}" id="ov-status-card">
      <div class="ov-status-left">
        <div class="ov-status-name"><span class="ov-dot"></span><span id="ov-status-name">${s.running ? 'Running' : 'Stopped'}</span></div>
        <div class="ov-status-meta" id="ov-status-meta">${meta}</div>${updateLine(m)}
      </div>
      <div class="ov-status-actions">${buttons}</div>
    </div>`;
  }

  function indexingBand(m) {
    if (!m.indexing) return '';
    const pct = Math.round(Math.max(0, Math.min(100, Number(m.indexing.pct) || 0)));
    return `<div class="ov-indexing" id="ov-indexing">
      <span class="ov-indexing-label">⚠ ${esc(m.indexing.label)}</span>
      <span class="ov-indexing-bar"><span style="${pctStyle(pct)}"></span></span>
      <span class="ov-indexing-pct">${pct}%</span>
    </div>`;
  }

  function banners(m) {
    let out = '';
    if (m.known && !m.hasRepos) {
      out += `<div class="ov-banner" id="ov-banner-repos">
        <span class="ov-banner-text">Nothing is indexed — until you add a repository, Lumetra has nothing to answer with.</span>
        <span class="ov-banner-controls">
          <input type="text" id="ov-repo-draft" class="input ov-input" placeholder="/Users/you/code/my-repo" autocomplete="off" spellcheck="false">
          <button class="btn btn-secondary ov-banner-btn" data-action="ov-browse">BROWSE…</button>
          <button class="btn btn-primary ov-banner-btn" data-action="ov-add">ADD &amp; INDEX</button>
        </span>
      </div>`;
    }
    if (m.clientsKnown && !m.clientsConnected) {
      const found = m.clients.filter((c) => c.detected).map((c) => c.name);
      const lead = 'No IDE is pointing at Lumetra yet — your agents are still grepping.';
      let text;
      let button;
      if (found.length) {
        text = `${lead} ${joinNames(found)} ${found.length === 1 ? 'was' : 'were'} found on this machine.`;
        button = `<button class="btn btn-primary ov-banner-btn" data-action="ov-connect">CONNECT ${found.length} ${found.length === 1 ? 'CLIENT' : 'CLIENTS'}</button>`;
      } else {
        text = `${lead} No supported IDE was found on this machine.`;
        button = '<button class="btn btn-primary ov-banner-btn" data-action="ov-settings">OPEN SETTINGS</button>';
      }
      out += `<div class="ov-banner" id="ov-banner-clients">
        <span class="ov-banner-text">${esc(text)}</span>
        <span class="ov-banner-controls">${button}</span>
      </div>`;
    }
    return out;
  }

  function metric(m, hasData, label, value, zeroText) {
    let shown;
    let cls = '';
    if (!m.known) {
      shown = '—';
      cls = 'zero';
    } else if (hasData) {
      shown = value;
    } else {
      shown = zeroText;
      cls = 'zero';
    }
    return `<div class="ov-cell ov-metric"><div class="ov-value ${cls}">${esc(shown)}</div><div class="ov-caption">${esc(label)}</div></div>`;
  }

  function section(id, title, hasData, note, body, extraClass) {
    return `<section class="ov-card ${hasData ? '' : 'nodata'} ${extraClass || ''}" id="${id}">
      <div class="ov-label"><span class="ov-num">${esc(title)}</span>${note ? `<span class="ov-note">${esc(note)}</span>` : ''}</div>
      <div class="ov-cells">${body}</div>
    </section>`;
  }

  function codebase(m) {
    const c = m.codebase;
    const body = metric(m, m.hasRepos, 'REPOS', c.repos, '0')
      + metric(m, m.hasRepos, 'CHUNKS', c.chunks, '0')
      + metric(m, m.hasRepos, 'RELATIONSHIPS', c.relationships, '0')
      + metric(m, m.hasRepos, 'INDEX', c.indexSize, '0 MB')
      + '<div class="ov-cell ov-link-cell"><button class="ov-link" data-action="ov-repos">ALL REPOS →</button></div>';
    return section('ov-codebase', '01 / CODEBASE', m.hasRepos, '', body);
  }

  function bar(b) {
    const figure = b.value === null || b.value === undefined ? '' : `<span class="ov-bar-figure">${esc(b.value)}</span>`;
    return `<div class="ov-bar-row"><span class="ov-bar-label">${esc(b.label)}</span>
      <span class="ov-bar ${b.cyan ? 'cyan' : ''}"><span style="${pctStyle(b.pct)}"></span></span>${figure}</div>`;
  }

  function compareGroup(g) {
    const summary = g.summary
      ? `<div class="ov-compare-summary"><div class="ov-compare-value">${esc(g.summary.value)}</div><div class="ov-caption">${esc(g.summary.caption)}</div></div>`
      : '';
    return `<div class="ov-compare"><div class="ov-compare-title">${esc(g.title)}</div>
      <div class="ov-compare-body"><div class="ov-compare-bars">${g.bars.map(bar).join('')}</div>${summary}</div></div>`;
  }

  // The cause of a wait: the page's own words, then the dashboard's (outside text).
  function waitCauseLine(cause) {
    if (!cause) return '';
    const detail = cause.detail ? ` ${isolated(cause.detail)}` : '';
    return `<div class="ov-wait-cause" id="ov-wait-cause">${esc(cause.lead)}${detail}</div>`;
  }

  function savings(m) {
    const note = m.known && !m.hasRepos && m.everQueried ? 'FROM REPOS YOU HAVE SINCE REMOVED' : '';
    let body;
    if (!m.known && (m.starting || m.unreachable)) {
      const waiting = m.unreachable ? 'Waiting for the dashboard to answer…' : 'Waiting for the runtime to finish starting…';
      body = `<div class="ov-cell ov-wait"><div class="ov-message">${waiting}</div>${waitCauseLine(m.waitCause)}</div>`;
    } else if (!m.known) {
      body = '<div class="ov-cell ov-message">Savings are unavailable while the runtime is stopped.</div>';
    } else if (!m.everQueried) {
      body = '<div class="ov-cell ov-message">No queries yet — cost, time and context savings land here after your agent\'s first one.</div>';
    } else {
      const scopeBtn = (scope, label) => `<button class="ov-scope-btn ${m.scope === scope ? 'active' : ''}" data-action="ov-scope" data-scope="${scope}">${label}</button>`;
      body = `<div class="ov-cell ov-savings-left">
          <div class="ov-scope">${scopeBtn('all_time', 'ALL TIME')}${scopeBtn('session', 'THIS SESSION')}</div>
          ${m.compare.map(compareGroup).join('')}
        </div>
        <div class="ov-cell ov-savings-grid">${m.savings.map((f) => `<div class="ov-figure"><div class="ov-figure-value">${esc(f.value)}</div><div class="ov-figure-caption">${esc(f.caption)}</div></div>`).join('')}</div>`;
    }
    return section('ov-savings', '02 / SAVINGS', m.everQueried, note, body, 'ov-savings-card');
  }

  function tools(m) {
    let note = 'NOTHING CALLED YET';
    if (!m.known) note = 'WAITING ON THE RUNTIME';
    else if (m.everQueried) note = 'WHICH LUMETRA TOOLS YOUR AGENTS CALL';
    const rows = m.tools.map((t) => `<div class="ov-tool-row"><span class="ov-tool-name" title="${esc(shownText(t.name))}">${isolated(t.name)}</span>
      <span class="ov-tool-bar"><span style="${pctStyle(t.pct)}"></span></span><span class="ov-tool-calls">${esc(t.calls)}</span></div>`).join('');
    return section('ov-tools', '03 / TOOL CALLS', m.everQueried, note, `<div class="ov-cell ov-tool-list">${rows}</div>`);
  }

  function clients(m) {
    const connected = m.clients.filter((c) => c.connected).length;
    const note = m.clients.length ? `${connected} / ${m.clients.length} ACTIVE` : '';
    let inner;
    if (!m.clientsKnown) inner = '<span class="ov-empty">Checking…</span>';
    else if (!m.clients.length) inner = '<span class="ov-empty">No clients detected</span>';
    else {
      inner = m.clients.map((c) => `<span class="ov-chip ${c.connected ? 'connected' : ''}"><span class="ov-chip-dot"></span>${isolated(c.name)}<span class="ov-chip-state">${c.connected ? 'CONNECTED' : 'IDLE'}</span></span>`).join('');
    }
    const body = `<div class="ov-cell ov-chips">${inner}</div>
      <div class="ov-cell ov-link-cell"><button class="ov-link" data-action="ov-settings">SETTINGS →</button></div>`;
    return section('ov-clients', '04 / CLIENTS', m.clientsConnected, note, body);
  }

  function graphHealth(m) {
    const h = m.health;
    const body = metric(m, m.hasRepos, 'MEMORY', h.memory, '0 MB')
      + metric(m, m.hasRepos, 'PENDING LINKS', h.pendingLinks, '0')
      + metric(m, m.hasRepos, 'FRAGMENTATION', h.fragmentation, '0%')
      + metric(m, m.hasRepos, 'INDEXERS', h.indexers, '0');
    return section('ov-health', '05 / GRAPH HEALTH', m.hasRepos, '', body, 'ov-small');
  }

  function topRepos(m) {
    let inner;
    if (m.topRepos.length) {
      inner = m.topRepos.map((r) => `<div class="ov-top-row"><span class="ov-top-rank">#${r.rank}</span><span class="ov-top-name" title="${esc(shownText(r.name))}">${isolated(r.name)}</span>
        <span class="ov-tool-bar"><span style="${pctStyle(r.pct)}"></span></span><span class="ov-tool-calls">${esc(r.calls)}</span></div>`).join('');
    } else {
      let text = 'No queries recorded against a repository yet';
      if (!m.known) text = 'Unavailable while the runtime is stopped';
      else if (!m.hasRepos) text = 'No repositories registered yet';
      inner = `<span class="ov-empty">${text}</span>`;
    }
    return section('ov-top', '06 / TOP 5 MOST-QUERIED REPOS', m.hasRepos, '', `<div class="ov-cell ov-top-list">${inner}</div>`);
  }

  function statusBar(m) {
    const running = m.service.running && !m.unreachable;
    let left = running ? 'RUNNING' : 'STOPPED';
    if (m.unreachable) left = 'DASHBOARD UNREACHABLE';
    else if (m.autostart === true) left += ' · AUTOSTART ON';
    else if (m.autostart === false) left += ' · AUTOSTART OFF';
    let repos = 'NO REPOS';
    if (!m.known) repos = 'REPOS UNKNOWN';
    else if (m.hasRepos) repos = `${m.codebase.repos} REPOS`;
    const connected = m.clients.filter((c) => c.connected).length;
    let clientsText = 'NO CLIENTS CONNECTED';
    if (!m.clientsKnown) clientsText = 'CLIENTS UNKNOWN';
    else if (connected) clientsText = `${connected} CLIENTS CONNECTED`;
    return `<div class="ov-statusbar ${running ? 'running' : ''}" id="ov-statusbar">
      <span class="ov-statusbar-left"><span class="ov-dot"></span><span id="ov-statusbar-left">${esc(left)}</span></span>
      <span class="ov-statusbar-right" id="ov-statusbar-right">${esc(`${repos} · ${clientsText}`)}</span>
    </div>`;
  }

  function render(model) {
    const root = document.getElementById('overview-root');
    if (!root || !model) return;
    // Keep what the user is typing in the banner's path field, the focused control and the
    // scroll position across refreshes.
    const draftField = document.getElementById('ov-repo-draft');
    const draft = draftField ? draftField.value : '';
    const scroller = root.querySelector('.ov-scroll');
    const scrollTop = scroller ? scroller.scrollTop : 0;
    keepFocus(root, () => {
      root.innerHTML = `<div class="ov-scroll">${statusCard(model)}${indexingBand(model)}${banners(model)}
        ${codebase(model)}${savings(model)}${tools(model)}${clients(model)}${graphHealth(model)}${topRepos(model)}</div>${statusBar(model)}`;
      const field = document.getElementById('ov-repo-draft');
      if (field) field.value = draft;
    });
    root.querySelector('.ov-scroll').scrollTop = scrollTop;
  }

  return { render };
})();
