import { createRoot } from 'react-dom/client';
import { StoreContext } from './components/hooks.js';
import { App } from './components/App.jsx';
import { AppStore } from './state/store.js';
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
// program ending for an update meanwhile) leaves the flags as their plain boxes.
setTimeout(() => { import('flag-icons/css/flag-icons.min.css').catch(() => {}); }, 1500);
