// Display rules of the account screen.

// Long ids are cut so that support can still match both ends.
export function shortUserId(id) {
  const text = String(id ?? '');
  return text.length > 18 ? `${text.slice(0, 8)}...${text.slice(-6)}` : text;
}

const STATUS_KEYS = {
  active: 'account.statusActive',
  suspended: 'account.statusSuspended',
  expired: 'account.statusExpired',
  traffic_exceeded: 'account.statusTrafficExceeded',
};

// A known status as its text key, another one as the word itself with a capital.
export function accountStatus(status, t) {
  const s = String(status ?? '').trim();
  const key = STATUS_KEYS[s.toLowerCase()];
  if (key) return t(key);
  return s ? s[0].toUpperCase() + s.slice(1) : '';
}

export function deviceLabel(device) {
  const parts = [device?.model, device?.osVersion, device?.platform].map((p) => String(p ?? '').trim()).filter(Boolean);
  if (parts.length) return parts.join(' · ');
  return String(device?.status ?? '').trim() || 'Device';
}
