// Copies a text; falls back to a hidden read-only field where the clipboard interface fails.
export async function copyText(text) {
  try {
    if (navigator?.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // try the selection fallback
  }
  const previous = document.activeElement;
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  field.style.pointerEvents = 'none';
  document.body.appendChild(field);
  let ok = false;
  try {
    field.focus();
    field.select();
    field.setSelectionRange(0, text.length);
    ok = typeof document.execCommand === 'function' && document.execCommand('copy') === true;
  } catch {
    ok = false;
  } finally {
    field.remove();
    if (previous && typeof previous.focus === 'function') previous.focus();
  }
  return ok;
}
