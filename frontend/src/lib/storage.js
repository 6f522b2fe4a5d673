// Local storage under the storage scope ("koravi" until the program names its own).
let scope = 'koravi';

export function setStorageScope(s) {
  if (typeof s === 'string' && s.trim()) scope = s.trim();
}
export function storageScope() {
  return scope;
}
export const storageKey = (name) => `${scope}.${name}`;

function store() {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function getItem(name) {
  try {
    return store()?.getItem(storageKey(name)) ?? null;
  } catch {
    return null;
  }
}
export function setItem(name, value) {
  try {
    store()?.setItem(storageKey(name), value);
  } catch {
    // a full or locked storage only loses a convenience
  }
}
export function removeItem(name) {
  try {
    store()?.removeItem(storageKey(name));
  } catch {
    // as above
  }
}

// Unreadable or malformed values count as empty.
export function getJSONList(name) {
  const raw = getItem(name);
  if (!raw) return [];
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function getFavorites() {
  return getJSONList('favoriteServers');
}
export function setFavorites(ids) {
  setItem('favoriteServers', JSON.stringify(ids));
}
export function welcomeGiftShown(profileId) {
  return getJSONList(`welcomeGiftShown.${profileId}`);
}
export function recordWelcomeGift(profileId, campaignId) {
  const list = welcomeGiftShown(profileId).filter((c) => c !== campaignId);
  list.push(campaignId);
  setItem(`welcomeGiftShown.${profileId}`, JSON.stringify(list.slice(-20)));
}
