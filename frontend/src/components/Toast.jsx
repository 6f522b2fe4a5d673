import { useStore } from './hooks.js';
import { HelpLink } from './common.jsx';
import { Logo } from './icons.jsx';

export function Toast() {
  const [state] = useStore();
  const toast = state.toast;
  if (!toast) return null;
  const top = !!state.networkNotice;
  return (
    <div className={`toast ${top ? 'toast-top' : ''}`} role="status">
      <Logo className="toast-logo" />
      <span className="toast-text">{toast.text}</span>
      {toast.help ? <HelpLink article={toast.help} /> : null}
    </div>
  );
}
