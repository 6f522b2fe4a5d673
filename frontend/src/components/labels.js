// Which text a state shows; kept apart from the markup so the rules can be tested on their own.
export function ladderLabel(recovery) {
  const level = recovery?.ladder?.level ?? recovery?.ladder;
  if (level === 'S1' || level === 'S2') return 'recoveryLadder.switching';
  if (level === 'S3') return 'recoveryLadder.searching';
  return 'connection.recovering';
}

export function statusHeading(state) {
  if (state.recovery?.recovering) return ladderLabel(state.recovery);
  const s = state.uiState || state.connectionState;
  switch (s) {
    case 'connected': return 'connection.protected';
    case 'connecting': return 'connection.connecting';
    case 'disconnecting': return 'connection.disconnecting';
    case 'failed': return 'connection.failed';
    default: return 'connection.unprotected';
  }
}

export function powerLabel(state) {
  const s = state.uiState || state.connectionState;
  return s === 'connected' || s === 'connecting' || state.networkCode === 'V2' ? 'home.disconnect' : 'home.connect';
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
  const s = state.uiState || state.connectionState;
  if (state.networkCode === 'V2') return 'home.disconnect';
  if (s === 'connected') return 'home.tapDisconnect';
  if (s === 'connecting') return 'connection.connecting';
  if (s === 'disconnecting') return 'connection.disconnecting';
  return 'home.tapConnect';
}

export function ipCardTitle(state) {
  if (state.recovery?.killSwitchBlocking) return 'connection.killSwitchBlocking';
  const s = state.uiState || state.connectionState;
  if (s === 'connected') return 'home.protected';
  if (s === 'connecting') return 'home.securing';
  if (s === 'disconnecting') return 'connection.disconnecting';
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
