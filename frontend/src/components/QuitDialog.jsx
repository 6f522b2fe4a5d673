import { useCallback } from 'react';
import { useStore } from './hooks.js';
import { Dialog } from './common.jsx';

export function QuitDialog() {
  const [state, store] = useStore();
  const q = state.quitDialog;
  const cancel = useCallback(() => store.answerQuit('cancel'), [store]);
  if (!q) return null;
  const dir = q.language === 'ar' || q.language === 'fa' ? 'rtl' : 'ltr';
  return (
    <Dialog title="Koravi VPN" onEscape={cancel} dir={dir} labelledBy="quit-title" className="quit-dialog">
      <p className="quit-message">{q.message}</p>
      <div className="actions">
        <button type="button" className="primary" data-autofocus data-choice="keep" onClick={() => store.answerQuit('keep')}>{q.keep}</button>
        <button type="button" data-choice="disconnect" onClick={() => store.answerQuit('disconnect')}>{q.disconnect}</button>
        <button type="button" data-choice="cancel" onClick={cancel}>{q.cancel}</button>
      </div>
    </Dialog>
  );
}
