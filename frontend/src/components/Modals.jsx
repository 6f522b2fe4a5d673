import { useCallback } from 'react';
import { useStore, useT } from './hooks.js';
import { Dialog } from './common.jsx';
import { LoginForm } from './Gates.jsx';

// Binding an e-mail from the home or account screen; the other modals come with their screens.
export function LoginModal() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  if (state.modal?.name !== 'login') return null;
  const done = async () => {
    const thenPlans = state.modal?.thenPlans;
    await store.afterEmailBound();
    if (thenPlans) store.set({ modal: { name: 'plans' } });
    else store.closeModal();
  };
  return (
    <Dialog title={t('login.title')} onEscape={close} labelledBy="login-modal-title">
      <LoginForm initialEmail={state.sessionState?.lastEmail || ''} onDone={done} />
      <div className="actions">
        <button type="button" onClick={close}>{t('common.close')}</button>
      </div>
    </Dialog>
  );
}
