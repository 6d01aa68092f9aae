// First-run screen: the full-window layer with the server, tools and repository stages.
// Its state lives for the page only; nothing about skipped stages is recorded anywhere.
// Requests go through app.js's `api` and `toast`; esc, isolated, plural, skillRowsOf,
// keepFocus, press, BUSY_MARKUP, sendServiceAction and addRepository are app.js's too. What
// it shows of the service follows every service answer of the page (`follow`). It loads last, and nothing here runs before the page has loaded.
'use strict';

const LumetraFirstRun = (() => {
  const st = {
    open: 'clients',
    running: false,
    autostart: true,
    skill: true,
    selected: {},
    confirmed: false,
    configured: 0,
    clients: [],
    added: [],
    draft: '',
    drop: null,
    busy: false,
    endpoint: '127.0.0.1:8585',
    showAll: false,
  };
  let tickDrawn = false;
  let wired = false;

  function layer() {
    return document.getElementById('first-run');
  }

  function isOpen() {
    const el = layer();
    return !!el && !el.hidden;
  }

  function selectedIds() {
    return st.clients.filter((c) => st.selected[c.id]).map((c) => c.id);
  }

  function subtitle() {
    if (st.open === 'repos') return 'Last one — which code should Lumetra index?';
    return st.running ? 'The server is up. Two quick things left.' : 'Start the server, then two quick things.';
  }

  // A button at work stays focusable; its presses are ignored while it is busy.
  function busyAttrs() {
    return st.busy ? BUSY_MARKUP : '';
  }

  function card(stage, done, mark, title, badge, body) {
    const openNow = st.open === stage;
    return `<div class="fr-card ${openNow ? 'open' : ''} ${done ? 'done' : ''}" id="fr-stage-${stage}">
      <button class="fr-card-head" data-fr="open" data-stage="${stage}" aria-expanded="${openNow}">
        ${mark}<span class="fr-card-title">${title}</span><span class="fr-badge">${esc(badge)}</span>
      </button>
      ${openNow ? `<div class="fr-card-body">${body}</div>` : ''}
    </div>`;
  }

  function serverStage() {
    let mark = '<span class="fr-mark live">1</span>';
    if (st.running) {
      const draw = tickDrawn ? '' : 'draw';
      tickDrawn = true;
      mark = `<span class="fr-mark filled"><svg viewBox="0 0 20 20" class="fr-tick ${draw}"><path d="M5.5 10.5 L8.8 13.6 L14.6 7"/></svg></span>`;
    }
    const title = st.running
      ? `<span class="fr-plain">Server started — <span class="fr-endpoint">${isolated(st.endpoint)}</span></span>`
      : '<span class="fr-plain">Server not running — start it to index anything</span>';
    const hint = st.autostart
      ? 'Runs in the background so your IDE never waits on a cold start.'
      : 'You’ll need to open this app before your IDE can query anything.';
    let body = `<div class="fr-switch-row" data-fr="toggle-autostart">
        <button type="button" class="switch ${st.autostart ? 'on' : ''}" id="fr-autostart-switch" role="switch" aria-checked="${st.autostart}" aria-labelledby="fr-autostart-label"><span class="switch-knob"></span></button>
        <span><span class="fr-row-label" id="fr-autostart-label">Start Lumetra when I log in</span><span class="fr-hint">${hint}</span></span>
      </div>`;
    if (!st.running) {
      body += `<div class="fr-actions"><button class="btn btn-primary" data-fr="start-server" ${busyAttrs()}>${st.busy ? 'STARTING…' : 'START THE SERVER'}</button></div>`;
    }
    return card('server', st.running, mark, title, st.autostart ? 'AUTOSTART ON' : 'AUTOSTART OFF', body);
  }

  function clientsStage() {
    const n = selectedIds().length;
    // Connected is what the dashboard confirmed for at least one tool, never the button pressed.
    const connected = st.confirmed && st.configured > 0;
    const mark = connected ? '<span class="fr-mark filled">✓</span>' : '<span class="fr-mark live">2</span>';
    const shown = st.showAll ? st.clients : st.clients.filter((c) => c.detected || st.selected[c.id]);
    const hidden = st.clients.length - shown.length;
    const cells = shown.map((c) => `<button class="fr-client ${st.selected[c.id] ? 'selected' : ''} ${c.detected ? '' : 'undetected'}" role="checkbox" aria-checked="${!!st.selected[c.id]}" data-fr="toggle-client" data-id="${esc(c.id)}">
        <span class="fr-check">${st.selected[c.id] ? '✓' : ''}</span><span class="fr-client-label">${isolated(c.label)}</span></button>`).join('');
    let body = '<p class="fr-text">We write Lumetra into each tool’s MCP config and install a small skill that tells the agent to query the graph before it starts reading files.</p>';
    body += cells ? `<div class="fr-grid">${cells}</div>` : '<div class="fr-empty">NO SUPPORTED TOOLS FOUND ON THIS MACHINE.</div>';
    if (!st.showAll && hidden > 0) {
      body += `<button class="fr-more" data-fr="show-all">+ ${hidden} MORE NOT FOUND ON THIS MACHINE</button>`;
    }
    body += `<div class="fr-skill-row" data-fr="toggle-skill">
        <button type="button" class="fr-check ${st.skill ? 'on' : ''}" id="fr-skill-check" role="checkbox" aria-checked="${st.skill}" aria-labelledby="fr-skill-label">${st.skill ? '✓' : ''}</button>
        <span><span class="fr-row-label" id="fr-skill-label">Install the <code>lumetra-mcp</code> skill</span>
        <span class="fr-hint">Without it agents fall back to grep out of habit. This is what makes the difference measurable.</span></span>
      </div>
      <div class="fr-actions">
        <button class="btn btn-secondary" data-fr="skip-clients">SKIP</button>
        <button class="btn btn-primary" data-fr="confirm-clients" ${busyAttrs()}>${st.busy ? 'CONNECTING…' : 'CONTINUE'}</button>
      </div>`;
    let title = 'Point your tools at Lumetra';
    if (st.confirmed) title = connected ? 'Tools connected' : 'No tools connected';
    return card('clients', connected, mark, title, st.confirmed ? `${st.configured} CONNECTED` : `${n} SELECTED`, body);
  }

  function reposStage() {
    const mark = '<span class="fr-mark live">3</span>';
    const list = st.added.map((p, i) => `<div class="fr-repo"><span class="fr-repo-dot"></span><span class="fr-repo-path" title="${esc(shownText(p))}">${isolated(p)}</span>
        <button class="fr-repo-remove" data-fr="remove-repo" data-index="${i}" title="Remove">×</button></div>`).join('');
    let zone = '';
    if (st.drop === 'accept') zone = '<div class="fr-drop accept">DROP TO ADD</div>';
    else if (st.drop === 'reject') zone = '<div class="fr-drop reject">THAT IS A FILE — DROP A FOLDER INSTEAD</div>';
    else if (!st.added.length) zone = '<div class="fr-hint-line">PASTE A PATH, BROWSE, OR DROP A FOLDER — ADD AS MANY AS YOU LIKE.</div>';
    const n = st.added.length;
    let label = 'INDEX';
    if (st.busy) label = 'STARTING…';
    else if (n === 1) label = 'INDEX 1 REPO';
    else if (n > 1) label = `INDEX ${n} REPOS`;
    const body = `<div class="fr-path-row">
        <input type="text" id="fr-path" class="input fr-path" placeholder="/Users/you/code/my-repo" autocomplete="off" spellcheck="false">
        <button class="btn btn-secondary" data-fr="browse">BROWSE…</button>
        <button class="btn btn-outline-cyan" data-fr="add-draft">ADD</button>
      </div>
      ${list ? `<div class="fr-repo-list">${list}</div>` : ''}${zone}
      <div class="fr-actions">
        <button class="btn btn-secondary" data-fr="finish">SKIP</button>
        <button class="btn btn-primary" data-fr="index" ${n ? busyAttrs() : 'disabled'}>${label}</button>
      </div>`;
    return card('repos', false, mark, 'Add your first repository', '', body);
  }

  function render() {
    const root = document.getElementById('first-run-root');
    if (!root) return;
    const active = document.activeElement;
    const typing = active && active.id === 'fr-path';
    keepFocus(root, () => {
      root.innerHTML = `<h1 class="fr-title">Welcome</h1><p class="fr-subtitle">${esc(subtitle())}</p>
        ${serverStage()}${clientsStage()}${reposStage()}`;
      const field = document.getElementById('fr-path');
      if (field) field.value = st.draft;
    });
    const field = document.getElementById('fr-path');
    if (field && typing) {
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }
  }

  function show(model) {
    Object.assign(st, model || {});
    if (!selectedIds().length) {
      for (const c of st.clients) if (c.detected) st.selected[c.id] = true;
    }
    wire();
    layer().hidden = false;
    // The layer covers the frame: the keyboard must not reach the frame behind it either.
    document.getElementById('app').inert = true;
    render();
  }

  function open(stage) {
    st.open = stage;
    render();
  }

  // The service as the page's last answer about it has it, whoever changed it: this screen,
  // another tab or the command line.
  function follow(service) {
    const changed = Object.keys(service).some((key) => st[key] !== service[key]);
    Object.assign(st, service);
    if (changed && isOpen()) render();
  }

  function toggleSkill() {
    st.skill = !st.skill;
    render();
  }

  function toggleClient(id) {
    st.selected[id] = !st.selected[id];
    render();
  }

  function showAllClients() {
    st.showAll = true;
    render();
  }

  async function startServer() {
    st.busy = true;
    render();
    try {
      await sendServiceAction('start');
      st.running = true;
    } catch (e) {
      toast(isolatedText`Could not start Lumetra: ${e.message}`, 'error');
    }
    st.busy = false;
    render();
  }

  // The switch shows what the dashboard confirmed: it turns once the answer says so.
  async function toggleAutostart() {
    const want = !st.autostart;
    try {
      await api.post(want ? '/api/service/enable' : '/api/service/disable');
      st.autostart = want;
      render();
    } catch (e) {
      toast(isolatedText`Could not change autostart: ${e.message}`, 'error');
    }
  }

  function setDraft(text) {
    st.draft = text;
  }

  function addPath(raw) {
    const path = String(raw === undefined || raw === null ? '' : raw).trim().replace(/[/\\]+$/, '');
    if (!path || st.added.includes(path)) return false;
    st.added.push(path);
    return true;
  }

  function addDraft() {
    if (addPath(st.draft)) {
      st.draft = '';
      render();
    }
  }

  function removeRepo(index) {
    st.added.splice(index, 1);
    render();
  }

  async function browse() {
    try {
      const answer = await api.pickFolder();
      if (answer && typeof answer.path === 'string' && addPath(answer.path)) render();
    } catch (e) {
      toast(isolatedText`Folder picker unavailable: ${e.message}`, 'error');
    }
  }

  async function confirmClients() {
    st.busy = true;
    render();
    let failed = 0;
    const ids = selectedIds();
    for (const id of ids) {
      try {
        await api.post(`/api/setup/ides/${encodeURIComponent(id)}`);
      } catch (_) {
        failed += 1;
      }
    }
    if (st.skill) {
      try {
        for (const row of skillRowsOf(await api.get('/api/setup/skills'))) {
          if (!row || row.id === undefined || row.id === null || row.id === '') continue;
          // Only where the agent is on this machine: installing creates the agent's own
          // folder, which would then make an absent tool look installed.
          if (row.toolDetected !== true) continue;
          try {
            await api.post(`/api/setup/skills/${encodeURIComponent(row.id)}`);
          } catch (_) {
            // A skill that cannot be written shows as "SKILL NOT INSTALLED" in Settings.
          }
        }
      } catch (_) {
        // The same holds for a skill list that cannot be read.
      }
    }
    st.busy = false;
    st.confirmed = true;
    st.configured = ids.length - failed;
    st.open = 'repos';
    render();
    if (failed) toast(`${failed} ${plural(failed, 'tool', 'tools')} could not be configured — see Settings`, 'error');
  }

  async function index() {
    if (!st.added.length) return;
    st.busy = true;
    render();
    const failures = [];
    const notes = [];
    for (const path of st.added) {
      try {
        const [said, type] = await addRepository(path, () => null);
        if (type !== 'success') notes.push(said);
      } catch (e) {
        failures.push(e.message);
      }
    }
    if (failures.length && failures.length === st.added.length) {
      st.busy = false;
      render();
      const lead = st.added.length === 1 ? 'Could not add the repository' : 'Could not add any repository';
      toast(isolatedText`${lead}: ${failures[0]}`, 'error');
      return;
    }
    st.busy = false;
    // A folder registered already (by another tab, say) is registered, as asked.
    for (const note of notes) toast(note, 'info');
    if (failures.length) {
      toast(isolatedText`${failures.length} ${plural(failures.length, 'path', 'paths')} could not be added: ${failures[0]}`, 'error');
    }
    finish();
  }

  function hide() {
    layer().hidden = true;
    document.getElementById('app').inert = false;
  }

  // The first run's end takes the place of #first-run in the address, so that neither a
  // reload nor Back brings an ended first run back.
  function finish() {
    navigate('overview', { byUser: true, history: 'replace' });
    loadOverview();
  }

  function setDrop(drop) {
    if (st.drop === drop) return;
    st.drop = drop;
    if (st.open === 'repos') render();
  }

  function addDroppedPaths(paths) {
    let any = false;
    for (const p of paths) any = addPath(p) || any;
    st.drop = null;
    st.open = 'repos';
    render();
    return any;
  }

  // Delegated clicks and keys of the layer; every value stays in data attributes read back
  // as text, never in markup that runs.
  function onClick(event) {
    const el = event.target.closest('[data-fr]');
    if (!el || !layer().contains(el)) return;
    press(el, () => act(el));
  }

  function act(el) {
    switch (el.dataset.fr) {
      case 'open': return open(el.dataset.stage);
      case 'toggle-autostart': return toggleAutostart();
      case 'start-server': return startServer();
      case 'toggle-client': return toggleClient(el.dataset.id);
      case 'show-all': return showAllClients();
      case 'toggle-skill': return toggleSkill();
      case 'skip-clients': return open('repos');
      case 'confirm-clients': return confirmClients();
      case 'browse': return browse();
      case 'add-draft': return addDraft();
      case 'remove-repo': return removeRepo(Number(el.dataset.index));
      case 'finish': return finish();
      case 'index': return index();
      default: return undefined;
    }
  }

  function wire() {
    if (wired) return;
    wired = true;
    const el = layer();
    el.addEventListener('click', onClick);
    el.addEventListener('input', (event) => {
      if (event.target.id === 'fr-path') setDraft(event.target.value);
    });
    el.addEventListener('keydown', (event) => {
      if (event.target.id === 'fr-path' && event.key === 'Enter') {
        event.preventDefault();
        addDraft();
      }
    });
  }

  return {
    show, hide, open, follow, isOpen, toggleSkill, startServer, showAllClients, toggleClient, toggleAutostart,
    setDraft, addDraft, removeRepo, browse, confirmClients, index, finish, setDrop,
    addDroppedPaths, addPath, _state: st,
  };
})();
