// Which text a state shows; kept apart from the markup so the rules can be tested on their own.
export function ladderLabel(recovery) {
  const level = recovery?.ladder?.level ?? recovery?.ladder;
  if (level === 'S1' || level === 'S2') return 'recoveryLadder.switching';
  if (level === 'S3') return 'recoveryLadder.searching';
  return 'connection.recovering';
}

// The one state every part of the window shows (heading, ring, timer, cards, bars), so that none
// of them can lag another: a stop the front end runs first, then a ladder's search, the front
// end's connect, a pause for the device network (the tunnel is down meanwhile, whatever the last
// service poll said), and last the service's word.
export function viewState(state) {
  const ui = state.uiState;
  if (ui === 'disconnecting') return ui;
  if (state.recovery?.recovering) return 'recovering';
  if (ui === 'connecting') return ui;
  if (state.networkCode === 'V2') return 'paused';
  const s = ui || state.connectionState;
  return s === 'connected' || s === 'connecting' || s === 'disconnecting' || s === 'failed' ? s : 'disconnected';
}

export function statusHeading(state) {
  const v = viewState(state);
  if (v === 'recovering') return ladderLabel(state.recovery);
  switch (v) {
    case 'connected': return 'connection.protected';
    case 'connecting': return 'connection.connecting';
    case 'disconnecting': return 'connection.disconnecting';
    case 'failed': return 'connection.failed';
    default: return 'connection.unprotected';
  }
}

// What the power button does: "disconnect" while a tunnel is up or being set up (a ladder's
// search and a network pause included), "none" while a stop runs, else "connect". Its label
// follows this, so the button never says one thing and does another.
export function powerAction(state) {
  if (state.uiState === 'disconnecting') return 'none';
  const v = viewState(state);
  if (v === 'connected' || v === 'connecting' || v === 'disconnecting' || v === 'recovering' || v === 'paused') return 'disconnect';
  return 'connect';
}

export function powerLabel(state) {
  return powerAction(state) === 'disconnect' ? 'home.disconnect' : 'home.connect';
}

// The status bar's words and dot: "Connected" only when connected.
export function statusBarText(state) {
  const v = viewState(state);
  if (v === 'recovering') return ladderLabel(state.recovery);
  if (v === 'connected') return 'status.connected';
  if (v === 'connecting') return 'connection.connecting';
  if (v === 'disconnecting') return 'connection.disconnecting';
  return 'status.disconnected';
}

// The colour band of a state: protected, under way, or exposed.
export function dangerLevel(state) {
  const v = viewState(state);
  if (v === 'connected') return 'safe';
  if (v === 'connecting' || v === 'disconnecting' || v === 'recovering') return 'busy';
  return 'exposed';
}

// Progress text of a running connect; elapsedSeconds since the automatic run began.
export function progressText(progress, elapsedSeconds) {
  if (!progress) return null;
  if (progress.autoSelect) {
    if (elapsedSeconds >= 120) return { key: 'ladder.progressLast' };
    if (elapsedSeconds >= 30 || progress.softNotice) return { key: 'ladder.progressBusy' };
    if (elapsedSeconds >= 10) return { key: 'ladder.progressSearch' };
    return { key: 'ladder.progressStart' };
  }
  switch (progress.phase) {
    case 'configuring': return { key: 'progress.configuring' };
    case 'connecting': return { key: 'progress.connecting', vars: { name: progress.nodeName || '' } };
    case 'probing': return { key: 'progress.probing' };
    case 'switching': return { key: 'progress.switching' };
    default: return null;
  }
}

export function subtitleKey(state) {
  const v = viewState(state);
  if (v === 'paused') return 'home.disconnect';
  if (v === 'connected') return 'home.tapDisconnect';
  if (v === 'connecting' || v === 'recovering') return 'connection.connecting';
  if (v === 'disconnecting') return 'connection.disconnecting';
  return 'home.tapConnect';
}

export function ipCardTitle(state) {
  if (state.recovery?.killSwitchBlocking) return 'connection.killSwitchBlocking';
  const v = viewState(state);
  if (v === 'connected') return 'home.protected';
  if (v === 'connecting' || v === 'recovering') return 'home.securing';
  if (v === 'disconnecting') return 'connection.disconnecting';
  return 'home.ipExposure';
}

export function localisedUpdateMessage(update, language) {
  const map = update?.messageI18n && typeof update.messageI18n === 'object' ? update.messageI18n : {};
  const entries = Object.entries(map).map(([k, v]) => [k.toLowerCase(), v]);
  const find = (lang) => entries.find(([k]) => k === lang.toLowerCase())?.[1];
  const parts = String(language || 'en').split('-');
  for (let i = parts.length; i > 0; i--) {
    const v = find(parts.slice(0, i).join('-'));
    if (typeof v === 'string' && v) return v;
  }
  const en = find('en');
  if (typeof en === 'string' && en) return en;
  return typeof update?.message === 'string' ? update.message : '';
}
