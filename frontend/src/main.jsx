import { createRoot } from 'react-dom/client';
import { StoreContext } from './components/hooks.js';
import { App } from './components/App.jsx';
import { AppStore } from './state/store.js';
import { allServers } from './state/defaults.js';
import { preloadFlags } from './components/common.jsx';
import { installCopyProtection } from './lib/copyProtection.js';
import './styles.css';

installCopyProtection(document);
const store = new AppStore();
window.addEventListener('focus', () => store.onFocus('focus'));
document.addEventListener('visibilitychange', () => { if (!document.hidden) store.onVisible(); });
createRoot(document.getElementById('root')).render(
  <StoreContext.Provider value={store}>
    <App />
  </StoreContext.Provider>,
);
store.start();
// The flag images are not needed for the first paint. A sheet that cannot be loaded (the
// program ending for an update meanwhile) leaves the flags as their plain boxes. Once it is in,
// the flags of each list the page gets are loaded while it is idle.
const idle = window.requestIdleCallback?.bind(window) ?? ((fn) => setTimeout(fn, 0));
setTimeout(() => {
  import('flag-icons/css/flag-icons.min.css').then(() => {
    let seen = null;
    const preload = () => {
      const list = store.state.serverList;
      if (list === seen) return;
      seen = list;
      idle(() => preloadFlags(allServers(list).map((s) => s.countryCode || s.country)));
    };
    store.subscribe(preload);
    preload();
  }).catch(() => {});
}, 1500);
