import { useEffect, useRef, useState } from 'react';
import { useStore, useT } from './hooks.js';
import { helpURL } from '../lib/errors.js';
import { copyText } from '../lib/clipboard.js';
import { Icon } from './icons.jsx';

export function HelpLink({ article }) {
  const [, store] = useStore();
  const t = useT();
  const url = helpURL(article);
  if (!url) return null;
  return (
    <button type="button" className="link" onClick={() => store.openLink(url)}>{t('common.help')}</button>
  );
}

function flagCode(code) {
  const c = String(code || '').toLowerCase();
  return /^[a-z]{2}$/.test(c) && c !== 'xx' ? c : '';
}

export function Flag({ code }) {
  const c = flagCode(code);
  if (!c) return <span className="globe" aria-hidden="true"><Icon name="globe" /></span>;
  return <span className={`fi fi-${c}`} aria-hidden="true" />;
}

// Each flag is a small SVG document the browser builds on the main thread the first time it
// is drawn: the flags of a list are loaded and decoded while the page is idle instead, so that
// the list's first opening does not build them. Needs the flag style sheet; each code once. The
// images are kept so the style sheet's backgrounds find them in the browser's cache.
const preloadedFlags = new Map();
export function preloadFlags(codes, doc = document) {
  const todo = [...new Set([...codes].map(flagCode))].filter((c) => c && !preloadedFlags.has(c));
  if (!todo.length || typeof Image !== 'function') return;
  const probe = doc.createElement('span');
  probe.hidden = true;
  doc.body.append(probe);
  for (const c of todo) {
    probe.className = `fi fi-${c}`;
    const url = /^url\("(.*)"\)$/.exec(getComputedStyle(probe).backgroundImage)?.[1]?.replace(/\\(.)/g, '$1');
    if (!url) continue; // not styled (yet): tried again with a later list
    const img = new Image();
    img.src = url;
    img.decode?.().catch(() => {});
    preloadedFlags.set(c, img);
  }
  probe.remove();
}

// The open dialogs, the last opened on top: an Escape that reaches the document (the focused
// control became disabled while it worked, so the focus fell to the page) is the top one's.
const openDialogs = [];

// A modal that keeps the focus inside; Escape calls onEscape when given.
export function Dialog({ title, children, onEscape, dir, labelledBy = 'dialog-title', className = '' }) {
  const ref = useRef(null);
  useEffect(() => {
    const el = ref.current;
    openDialogs.push(el);
    const onDocumentKey = (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented || openDialogs.at(-1) !== el) return;
      const active = document.activeElement;
      if (active && active !== document.body && active.closest('.dialog, [role="dialog"], [role="alertdialog"]')) return;
      e.preventDefault();
      if (onEscape) onEscape();
    };
    document.addEventListener('keydown', onDocumentKey);
    const focusable = () => [...el.querySelectorAll('button, [href], input, textarea, select')].filter((x) => !x.disabled);
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        if (onEscape) onEscape();
      } else if (e.key === 'Tab') {
        const items = focusable();
        if (!items.length) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
        else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
      }
    };
    el.addEventListener('keydown', onKey);
    if (!el.contains(document.activeElement)) {
      const auto = el.querySelector('[data-autofocus]') || focusable()[0];
      if (auto) auto.focus();
    }
    return () => {
      el.removeEventListener('keydown', onKey);
      document.removeEventListener('keydown', onDocumentKey);
      const i = openDialogs.lastIndexOf(el);
      if (i >= 0) openDialogs.splice(i, 1);
    };
  }, [onEscape]);
  return (
    <div className="overlay">
      <div ref={ref} className={`dialog ${className}`} role="dialog" aria-modal="true" aria-labelledby={labelledBy} dir={dir}>
        {title ? <h2 id={labelledBy}>{title}</h2> : null}
        {children}
      </div>
    </div>
  );
}

export const COPIED_MS = 1500;

// Copies the text; the label reads "Copied" for a moment. `onCopied` runs after a successful copy.
export function CopyButton({ text, onCopied, className = 'copy' }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    if (!(await copyText(text))) return;
    if (onCopied) onCopied();
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return <button type="button" className={className} onClick={copy}>{t(copied ? 'common.copied' : 'common.copy')}</button>;
}
