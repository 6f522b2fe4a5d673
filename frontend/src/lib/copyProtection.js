// Copying, cutting, the context menu, dragging and selection are off except in editable fields.
const EVENTS = ['copy', 'cut', 'contextmenu', 'dragstart', 'selectstart'];

export function isEditable(target) {
  let el = target;
  while (el && el.nodeType !== 1) el = el.parentNode;
  if (!el) return false;
  if (el.closest && el.closest('input, textarea, [contenteditable=""], [contenteditable="true"]')) return true;
  return !!el.isContentEditable;
}

export function installCopyProtection(root = document) {
  const handler = (e) => {
    if (!isEditable(e.target)) e.preventDefault();
  };
  for (const name of EVENTS) root.addEventListener(name, handler, true);
  return () => {
    for (const name of EVENTS) root.removeEventListener(name, handler, true);
  };
}
