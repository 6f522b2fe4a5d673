import { useEffect } from 'react';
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

const TABS = ['home', 'servers', 'account'];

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
  const ready = state.bootState === 'ready';
  const modalOpen = !!state.quitDialog || state.consentDialog;
  return (
    <div className="app" data-boot={state.bootState}>
      <div className="page" inert={modalOpen ? true : undefined}>
        <NetworkNotice slot="top" />
        <main>
          <Screen />
        </main>
        <KillSwitchBar />
        <nav className="tabs">
          {TABS.map((tab) => (
            <button key={tab} type="button" disabled={!ready} aria-current={state.tab === tab ? 'page' : undefined} onClick={() => store.setTab(tab)}>
              {t(`nav.${tab}`)}
            </button>
          ))}
        </nav>
        <StatusBar />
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
      </div>
      <Toast />
      <ConsentDialog />
      <QuitDialog />
    </div>
  );
}
