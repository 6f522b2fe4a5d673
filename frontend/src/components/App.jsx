import { useEffect, useLayoutEffect, useRef } from 'react';
import { useStore, useT } from './hooks.js';
import { Home, StartupStatus } from './Home.jsx';
import { ForcedUpdateGate, MaintenanceGate, LoginScreen } from './Gates.jsx';
import { KillSwitchBar, StatusBar } from './Bars.jsx';
import { NetworkNotice } from './Notices.jsx';
import { AutoSelectPrompt, ConnectFailureAlert, FairUseDialog } from './Prompts.jsx';
import { Toast } from './Toast.jsx';
import { QuitDialog } from './QuitDialog.jsx';
import { LoginModal } from './Modals.jsx';
import { ServerList, UpgradeDialog, SharedOnlyDialog } from './ServerList.jsx';
import { Account, SettingsModals, ConsentDialog, WelcomeGiftDialog } from './Account.jsx';
import { direction, documentLanguage } from '../lib/format.js';
import { PlansModal } from './Commerce.jsx';
import { DiagnosticsDialog, FeedbackDialog } from './Support.jsx';
import { ErrorBoundary } from './ErrorBoundary.jsx';
import { Icon, Logo } from './icons.jsx';

const TABS = ['home', 'servers', 'account'];
const TAB_ICONS = { home: 'home', servers: 'globe', account: 'user' };

function Screen() {
  const [state] = useStore();
  switch (state.bootState) {
    case 'forcedUpdate': return <ForcedUpdateGate />;
    case 'maintenance': return <MaintenanceGate />;
    case 'loginRequired': return <LoginScreen />;
    case 'booting':
    case 'failed': return <StartupStatus />;
    default:
      if (state.tab === 'home') return <Home />;
      if (state.tab === 'servers') return <ServerList />;
      return <Account />;
  }
}

export function App() {
  const [state, store] = useStore();
  const t = useT();
  const lang = state.settings.language;
  useEffect(() => {
    document.documentElement.dir = direction(lang);
    document.documentElement.lang = documentLanguage(lang);
  }, [lang]);
  // Each screen opens at its top: the home screen after a pick far down the list included.
  const mainRef = useRef(null);
  useLayoutEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [state.tab, state.bootState]);
  const ready = state.bootState === 'ready';
  const modalOpen = !!state.quitDialog || state.consentDialog;
  return (
    <div className="app" data-boot={state.bootState}>
      <div className="page" inert={modalOpen ? true : undefined}>
        <header className="app-header">
          <Logo />
          <span className="app-name">Koravi VPN</span>
        </header>
        <NetworkNotice slot="top" />
        <main ref={mainRef}>
          <ErrorBoundary resetKey={`${state.bootState}:${state.tab}`}>
            <Screen />
          </ErrorBoundary>
        </main>
        <KillSwitchBar />
        <nav className="tabs">
          {TABS.map((tab) => (
            <button key={tab} type="button" disabled={!ready} aria-current={ready && state.tab === tab ? 'page' : undefined} data-tab={tab} onClick={() => store.setTab(tab)}>
              <Icon name={TAB_ICONS[tab]} />
              <span>{t(`nav.${tab}`)}</span>
            </button>
          ))}
        </nav>
        <StatusBar />
        <ErrorBoundary resetKey={state.modal?.name ?? ''} onRetry={() => store.closeModal()} fallback={(retry) => <DialogFailed onRetry={retry} />}>
          <AutoSelectPrompt />
          <ConnectFailureAlert />
          <FairUseDialog />
          <UpgradeDialog />
          <SharedOnlyDialog />
          <LoginModal />
          <SettingsModals />
          <WelcomeGiftDialog />
          <PlansModal />
          <DiagnosticsDialog />
          <FeedbackDialog />
        </ErrorBoundary>
      </div>
      <Toast />
      <ConsentDialog />
      <QuitDialog />
    </div>
  );
}

function DialogFailed({ onRetry }) {
  const t = useT();
  return (
    <div className="overlay">
      <div className="dialog screen-failed" role="alertdialog" aria-labelledby="dialog-failed-title">
        <h2 id="dialog-failed-title">{t('error.generic')}</h2>
        <div className="actions"><button type="button" className="primary" onClick={onRetry}>{t('common.close')}</button></div>
      </div>
    </div>
  );
}
