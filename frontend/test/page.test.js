import { describe, it, expect, beforeEach, vi } from 'vitest';
import { installCopyProtection } from '../src/lib/copyProtection.js';
import { copyText } from '../src/lib/clipboard.js';
import * as storage from '../src/lib/storage.js';

describe('copy protection', () => {
  it('suppresses copying outside editable fields only', () => {
    document.body.innerHTML = '<p id="p">text</p><input id="i"><textarea id="t"></textarea><div id="e" contenteditable="true"><b id="b">x</b></div>';
    const off = installCopyProtection(document);
    const fire = (id, type) => {
      const ev = new Event(type, { bubbles: true, cancelable: true });
      document.getElementById(id).dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    for (const type of ['copy', 'cut', 'contextmenu', 'dragstart', 'selectstart']) {
      expect(fire('p', type)).toBe(true);
      expect(fire('i', type)).toBe(false);
      expect(fire('t', type)).toBe(false);
      expect(fire('b', type)).toBe(false);
    }
    off();
    expect(fire('p', 'copy')).toBe(false);
  });
});

describe('clipboard', () => {
  beforeEach(() => { document.body.innerHTML = '<button id="btn">x</button>'; });

  it('uses the clipboard interface when it works', async () => {
    const writeText = vi.fn().mockResolvedValue();
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    expect(await copyText('abc')).toBe(true);
    expect(writeText).toHaveBeenCalledWith('abc');
    vi.unstubAllGlobals();
  });

  it('falls back to a hidden field and returns the focus', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: vi.fn().mockRejectedValue(new Error('denied')) } });
    const btn = document.getElementById('btn');
    btn.focus();
    let copied = null;
    document.execCommand = vi.fn(() => { copied = document.activeElement?.value ?? null; return true; });
    expect(await copyText('pay-link')).toBe(true);
    expect(copied).toBe('pay-link');
    expect(document.activeElement).toBe(btn);
    expect(document.querySelectorAll('textarea')).toHaveLength(0);
    document.execCommand = vi.fn(() => false);
    expect(await copyText('x')).toBe(false);
    vi.unstubAllGlobals();
  });
});

describe('storage keys', () => {
  beforeEach(() => { localStorage.clear(); storage.setStorageScope('koravi'); });

  it('keys under the scope, which the program may replace', () => {
    storage.setItem('lastSelectedServerId', 'jp-1');
    expect(localStorage.getItem('koravi.lastSelectedServerId')).toBe('jp-1');
    storage.setStorageScope('koravi.test');
    storage.setItem('connectionModeMigrated', '1');
    expect(localStorage.getItem('koravi.test.connectionModeMigrated')).toBe('1');
    expect(storage.getItem('lastSelectedServerId')).toBeNull();
  });

  it('reads malformed favourites and gift records as empty and keeps the last 20 campaigns', () => {
    localStorage.setItem('koravi.favoriteServers', '{not json');
    expect(storage.getFavorites()).toEqual([]);
    localStorage.setItem('koravi.favoriteServers', '{"a":1}');
    expect(storage.getFavorites()).toEqual([]);
    for (let i = 0; i < 25; i++) storage.recordWelcomeGift('p1', `c${i}`);
    const shown = storage.welcomeGiftShown('p1');
    expect(shown).toHaveLength(20);
    expect(shown[0]).toBe('c5');
    expect(shown[19]).toBe('c24');
  });
});
